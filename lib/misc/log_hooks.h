// The two log hooks through which the runtime libraries (lib/*) write to the
// service's log.
//
// They are defined by the logging layer (foundation/), not here: the runtime
// libraries only call them, so they can log without knowing the class layer.
// Both format with the platform's own printf (not with bsd_vsnprintf), cut the
// text at 1024 bytes and write nothing for an empty text.
#ifndef KYX_LIB_MISC_LOG_HOOKS_H_
#define KYX_LIB_MISC_LOG_HOOKS_H_

// Writes the formatted text as one log line at level DEBUG (4) under the
// function name "TOVA_Log()", when the configured level is at least 4.
// Any thread may call it at any time, also before logging is set up (then the
// text goes nowhere).
void TOVA_Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// As TOVA_Log, but at level WARN (2); a format that begins with "socket" is
// logged at level 4 instead.
void TOVA_Warning(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // KYX_LIB_MISC_LOG_HOOKS_H_
