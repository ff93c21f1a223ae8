#include "srvpoco_module.hpp"

#include "srvpoco.hpp"

extern "C" __attribute__((visibility("default"))) int trellum_http_mode_run(char* program_name) {
    // The application knows none of trellum's options: it gets the program name only.
    char* app_argv[] = {program_name, nullptr};
    srvpoco::SeqPocoServerApplication app;
    return app.run(1, app_argv);
}
