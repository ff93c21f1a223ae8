// The HTTP JSON-RPC mode is a module of its own that the program loads only when that mode is
// asked for: the other modes then never map the HTTP libraries, which would otherwise take
// several MB of resident pages and be relocated on every start of the program.
#ifndef SRVPOCO_MODULE_HPP
#define SRVPOCO_MODULE_HPP

namespace srvpoco {

// The module's file, which lies beside the program's own file.
inline constexpr const char* module_file = "libtrellum_http.so";

// The module's entry: runs the server application with `program_name` as its only argument
// and returns the application's exit status. Exceptions pass to the caller.
inline constexpr const char* module_entry = "trellum_http_mode_run";
using Module_Entry = int (*)(char* program_name);

}  // namespace srvpoco

#endif
