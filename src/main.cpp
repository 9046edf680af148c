#include "engine/inference/onnx_session.hpp"
#include "lib.hpp"
#include "platform/linux/x11_connection.hpp"

int main(int argc, char** argv) {
    // Before any thread: it changes the process environment.
    brimvale::engine::onnx::keep_onnx_runtime_offline();
    // The platform keeps an X11 connection of its own beside the shell's and
    // uses it from other threads; Xlib must know before anything opens one.
    brimvale::platform::linux::prepare_x11_threads();
    return brimvale::run(argc, argv);
}
