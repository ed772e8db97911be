// The line format of dictionary files.
//
// A line ends at '\n' or '\r' (a CR LF pair ends a line and then an empty
// one). A variable line is: optional white space (space, tab), the name (bytes
// other than NUL, space, tab, '#', '='), optional white space, '=', optional
// white space, the value, optional white space, then the end of the line or
// a '#' comment. The value is unquoted (bytes other than NUL, space, tab and
// '#') or quoted ("...", any bytes but NUL and '"'). In a value, '|' and two
// hexadecimal digits stand for that byte. Any other line defines nothing.
#ifndef KYX_LIB_DICT_DICT_LINE_H_
#define KYX_LIB_DICT_DICT_LINE_H_

#include <cstddef>
#include <cstdio>

#include "lib/misc/dynbuf.h"

// Every string of a dictionary may be a secret read from a file: whatever
// holds one is zeroed before it is freed (DictLL_WipeFree), and no step
// leaves a partial copy behind in freed memory.

// Zeroes the whole heap block p (from malloc; may be null) and frees it,
// keeping errno.
void DictLL_WipeFree(void* p);

// Reads one line from stream. 2 with a line: *line, and *name and *value (or
// both null when the line defines no variable), each a new string the caller
// frees with DictLL_WipeFree; 1 at the end of the file; 0 on a read error (errno set).
int DictLL_ReadLine(FILE* stream, char** line, char** name, char** value);

// Parses one line of lineLength bytes (no terminator in it). True when it is
// a variable line: *name and *value are new strings (the caller frees them
// with DictLL_WipeFree).
bool DictLL_UnmarshalLine(const char* line, size_t lineLength, char** name, char** value);

// Appends a line to output: without a name, text and '\n'; with one,
// name " = \"" escaped text "\"\n", escaping NUL-0x08, 0x0A-0x1F, 0x7F, '"'
// and '|' as '|' and two upper-case hexadecimal digits. False when memory
// runs out.
bool DictLL_MarshalLine(DynBuf* output, const char* name, const char* text);

#endif  // KYX_LIB_DICT_DICT_LINE_H_
