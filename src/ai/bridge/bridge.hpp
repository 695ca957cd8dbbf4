// The one bridge between the module's C++ code and the interpreter. It is the
// precompiled header, and all that the floors above include of this folder.
//
// GIL contract: unless a declaration says otherwise, everything in the bridge,
// and everything built on it, requires the GIL.
#pragma once

#include "ai/bridge/arguments.hpp"
#include "ai/bridge/errors.hpp"
#include "ai/bridge/files.hpp"
#include "ai/bridge/function.hpp"
#include "ai/bridge/log.hpp"
#include "ai/bridge/python.hpp"
#include "ai/bridge/secrets.hpp"
#include "ai/bridge/temp_file.hpp"
#include "ai/bridge/text.hpp"
#include "ai/bridge/threads.hpp"
