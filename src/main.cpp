#include "engine/inference/onnx_session.hpp"
#include "lib.hpp"
#include "platform/linux/x11_connection.hpp"

#include <malloc.h>

namespace {

// Blocks of 1 MiB and more are mapped on their own and go back to the system
// when freed. glibc raises this threshold each time such a block is freed,
// after which large blocks (a request body, the value parsed from it) come
// from the heap of whichever thread served them and stay there: a few large
// refused values kept hundreds of MB resident.
constexpr int kLargeBlockBytes = 1 << 20;

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: it changes the process environment.
    brimvale::engine::inference::onnx::keep_onnx_runtime_offline();
    (void)mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
    // The platform keeps an X11 connection of its own beside the shell's and
    // uses it from other threads; Xlib must know before anything opens one.
    brimvale::platform::linux::prepare_x11_threads();
    return brimvale::run(argc, argv);
}
