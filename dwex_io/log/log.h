// Bridge of the storage library's log lines to the program, and the library's log level.
#pragma once

#include <functional>
#include <string>

namespace dwex_io::log {

// The library's levels; 3 has no name.
inline constexpr int ERR = 0;
inline constexpr int WARN = 1;
inline constexpr int INFO = 2;
inline constexpr int DEBUG = 4;
inline constexpr int DEBUG2 = 5;
inline constexpr int DEBUG3 = 6;
inline constexpr int TRACE = 7;
inline constexpr int DEBUG4 = 8;
inline constexpr int DEBUG5 = 9;
inline constexpr int MAX_LEVEL = 9;

inline constexpr int DWEX_LOG_ROTATE_ENUM = 0;
inline constexpr int DWEX_LOG_ROTATE_MULTIPROC = 1;

// Called on the library's threads, possibly several at once: must only queue the line.
using HandlerFn = std::function<void(int level, const std::string& text)>;

// Stores the level and writes it into the library.
void SetLevel(int level);
// The program's copy of the library level (read from the library at start).
int GetLevel();
// Installs the handler (replacing an earlier one) and registers the bridge with the library.
void SetHandler(HandlerFn fn);

// Unused by the programs; kept with the bridge.
void PutMsg(int level, const std::string& text);
void TraceFunc(int level, const std::string& func, const std::string& text);
void TraceLine(int level, const std::string& file, int line, const std::string& text);
// "<count>x<size>": -1 when it does not parse or either part is 0, else 0.
int SetRotateSpec(const std::string& spec);

}  // namespace dwex_io::log
