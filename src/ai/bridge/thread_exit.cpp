// What happens to a thread that is inside the module when the interpreter exits.
//
// CPython 3.11 ends a daemon thread that asks for the GIL during finalisation
// with `pthread_exit`. On Linux that unwinds the stack, and the destructors of
// our frames would release Python objects without the GIL, in an interpreter
// that is being torn down. Catching the unwind comes too late: the inner frames
// go first. So the thread is parked for good, as CPython 3.14 does itself, at
// the moment the unwinder asks what to do with the first frame of this module.
// The linker routes that question here (`--wrap` in CMakeLists.txt).
//
// Windows ends a thread without unwinding it and needs none of this.

#include "ai/bridge/python.hpp"

#ifdef __linux__

#include <unistd.h>
#include <unwind.h>

extern "C" {

_Unwind_Reason_Code __real___gxx_personality_v0(int, _Unwind_Action, _Unwind_Exception_Class,
                                                _Unwind_Exception *, _Unwind_Context *);

// Runs without the GIL.
_Unwind_Reason_Code __wrap___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception *exception, _Unwind_Context *context) {
    if ((actions & _UA_FORCE_UNWIND) != 0 && _Py_IsFinalizing()) {
        while (true) pause();
    }
    return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}
}

#endif
