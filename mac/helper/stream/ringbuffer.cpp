/*
 * These are the overrun reporters a ringbuffer calls when push finds it full; they differ only in
 * where the message goes.
 */
#include "mac/helper/stream/ringbuffer.h"

#include "platform/log/log.h"

namespace tollvane::uvc_stream {

void report_overrun_to_system_log() { log::system(log::Level::Notice, "PUSH: OVERRUN!\n"); }

void report_overrun_to_stdout() { log::out("PUSH: OVERRUN!\n"); }

}  // namespace tollvane::uvc_stream
