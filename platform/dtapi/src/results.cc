// Names of the kit's result codes.
#include "dtapi.h"

namespace Dtapi {

const char* DtapiResult2Str(DtResult code) {
  switch (code) {
    case Code::OK: return "OK";
    case Code::ATTACHED: return "ATTACHED";
    case Code::NOT_ATTACHED: return "NOT_ATTACHED";
    case Code::NO_SUCH_DEVICE: return "NO_SUCH_DEVICE";
    case Code::NO_SUCH_PORT: return "NO_SUCH_PORT";
    case Code::INVALID_ARG: return "INVALID_ARG";
    case Code::INVALID_MODE: return "INVALID_MODE";
    case Code::DEVICE_FAULT: return "DEVICE_FAULT";
    case Code::ALREADY_ATTACHED: return "ALREADY_ATTACHED";
    case Code::IN_USE: return "IN_USE";
    case Code::FIFO_FULL: return "FIFO_FULL";
    case Code::FIFO_SHORT: return "FIFO_SHORT";
    case Code::NOT_STARTED: return "NOT_STARTED";
    case Code::NOT_SUPPORTED: return "NOT_SUPPORTED";
    case Code::OUT_OF_MEM: return "OUT_OF_MEM";
    case Code::TIMEOUT: return "TIMEOUT";
    case Code::BIND: return "BIND";
    case Code::INVALID_VIDSTD: return "INVALID_VIDSTD";
    case Code::INVALID_STREAM: return "INVALID_STREAM";
    case Code::INVALID_LINKSTD: return "INVALID_LINKSTD";
    default: return "UNKNOWN";
  }
}

}  // namespace Dtapi
