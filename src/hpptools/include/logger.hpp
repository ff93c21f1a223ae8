// Diagnostic log lines with per-facility levels.
//
// A log site reads
//     LOG("dedi", logger::debug2) << "dedi> Looking into directory:" << d << std::endl;
// and produces, when debug2 passes the level of "dedi" (or the default level),
//     = dedi.5 dedi.hpp:80 init_files dedi> Looking into directory:./data/raw/
// The message is formed in a buffer of its own and reaches std::clog in one write when
// the statement ends, so lines from concurrent threads never interleave. A filtered message
// evaluates none of its stream operands.
//
// Threads: levels are process-wide and meant to be set once, before other threads log;
// the level of the message being formed is kept per thread.
#pragma once

#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace logger {

// A larger value is more verbose. A level may hold any int: numeric level texts are
// taken unchanged, so -1 silences a facility and 7 lets everything through.
enum level : int {
    error = 0,
    warning = 1,
    info = 2,
    debug = 3,
    debug1 = 4,
    debug2 = 5,
};

namespace detail {
// The file part of a log line: the source path after its last '/'.
constexpr const char* base_name(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/')
            base = p + 1;
    }
    return base;
}
}  // namespace detail

class Logger {
  public:
    Logger(const std::string& facility, level l, const std::string& file_name, unsigned line,
           const std::string& function_name, std::ostream& os)
        : _oss(std::ios_base::out), _os(&os) {
        _oss << "= " << facility << "." << static_cast<int>(l) << " " << file_name << ":" << line
             << " " << function_name << " ";
        _on_destruct = [this]() {
            const std::string& line_text = _oss.str();
            _os->write(line_text.data(), static_cast<std::streamsize>(line_text.size()));
        };
    }
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    ~Logger() { _on_destruct(); }

    std::ostream& l_value() { return _oss; }

    static level get_level(level l) { return l; }
    static level get_level(const std::string& s) { return level_from_string(s); }

    static level level_from_string(const std::string& s) {
        // The appended newline keeps a text that is only a number from reaching the end of
        // the stream, so that good() tells a parsed number from anything else.
        std::istringstream iss(s + "\n");
        int l = -1;
        iss >> l;
        if (iss.good())
            return static_cast<level>(l);
        static const char* const names[] = {"error", "warning", "info",
                                            "debug", "debug1",  "debug2"};
        for (int i = 0; i < 6; ++i) {
            if (s == names[i])
                return static_cast<level>(i);
        }
        throw std::invalid_argument("could not parse log level: " + s);
    }

    static level& thread_local_last_level() {
        thread_local level _last_level = error;
        return _last_level;
    }
    static level& default_level() {
        static level _default_level = error;
        return _default_level;
    }
    static level get_default_level() { return default_level(); }
    static std::map<std::string, level>& facility_level_map() {
        static std::map<std::string, level> _facility_level_map;
        return _facility_level_map;
    }
    static level get_facility_level(const std::string& facility) {
        const auto& m = facility_level_map();
        auto it = m.find(facility);
        return it != m.end() ? it->second : default_level();
    }

    static void set_default_level(level l) {
        static std::mutex m;
        std::lock_guard<std::mutex> lock(m);
        default_level() = l;
    }
    static void set_default_level(const std::string& s) { set_default_level(get_level(s)); }

    static void set_facility_level(const std::string& facility, level l) {
        static std::mutex m;
        std::lock_guard<std::mutex> lock(m);
        facility_level_map()[facility] = l;
    }
    static void set_facility_level(const std::string& facility, const std::string& s) {
        set_facility_level(facility, get_level(s));
    }

    // "facility:level" sets one facility; a bare level sets the default. The echo stream,
    // when not null, tells what was set.
    static void set_level_from_option(const std::string& opt, std::ostream* os) {
        auto colon = opt.find(':');
        if (colon != std::string::npos) {
            std::string facility = opt.substr(0, colon);
            set_facility_level(facility, opt.substr(colon + 1));
            if (os != nullptr) {
                *os << "set log level of '" << facility
                    << "' to: " << static_cast<int>(get_facility_level(facility)) << std::endl;
            }
        } else {
            set_default_level(opt);
            if (os != nullptr) {
                *os << "set default log level to: " << static_cast<int>(get_default_level())
                    << std::endl;
            }
        }
    }
    static void set_levels_from_options(const std::vector<std::string>& opts, std::ostream* os) {
        for (const auto& opt : opts)
            set_level_from_option(opt, os);
    }

  private:
    std::ostringstream _oss;
    std::function<void()> _on_destruct;
    std::ostream* _os;
};

}  // namespace logger

// The dangling 'else' makes the macro a single statement that is safe inside if/else, and
// keeps the message's operands unevaluated when the level does not pass.
#define LOG(facility, lvl)                                                                     \
    if ((::logger::Logger::thread_local_last_level() = ::logger::Logger::get_level(lvl)) >     \
        ::logger::Logger::get_facility_level(facility))                                        \
        ;                                                                                      \
    else                                                                                       \
        ::logger::Logger(facility, ::logger::Logger::thread_local_last_level(),                \
                         ::logger::detail::base_name(__FILE__), __LINE__, __func__, std::clog) \
            .l_value()
