// Office through COM automation: what the Word, Excel and PowerPoint steps share.
//
// Everything opened here is handed to `Opened`, newest last, so that it is
// released in reverse: the document, then the application, then COM itself.
// COM is released only where it was initialised.

#include "ai/office/office.hpp"

namespace ai::office {

namespace {

// msoAutomationSecurityForceDisable: no macro of the opened file runs.
constexpr int macros_disabled = 3;

}  // namespace

py::object initialise_com(Opened &opened) {
    py::object pythoncom = import("pythoncom");
    py::object client = import("win32com.client");
    call_method(pythoncom, "CoInitialize");
    opened.push([pythoncom] { call_method(pythoncom, "CoUninitialize"); });
    return client;
}

py::object start_own_instance(Opened &opened, const char *progid) {
    py::object client = initialise_com(opened);
    // DispatchEx starts an instance of its own; Dispatch would attach to the
    // Word or Excel that the user is working in, which must not be quit.
    py::object application = call_method(client, "DispatchEx", progid);
    opened.push([application] { call_method(application, "Quit"); });
    py::setattr(application, "Visible", py::bool_(false));
    py::setattr(application, "AutomationSecurity", py::int_(macros_disabled));
    return application;
}

void disable_macros(py::handle application) {
    py::setattr(application, "AutomationSecurity", py::int_(macros_disabled));
}

}  // namespace ai::office
