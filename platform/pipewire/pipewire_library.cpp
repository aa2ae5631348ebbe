/*
 * Opens libpipewire with dlopen on the first call to load, fills one static table of function
 * pointers with dlsym and calls pw_init once. Every later caller gets that same table, or nullptr.
 * A failure at any step is logged once and remembered, so a machine without PipeWire pays for one
 * attempt per process. The handle is never closed, so the pointers stay valid for the process's
 * lifetime.
 */
#include "platform/pipewire/pipewire_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "platform/log/log.h"

namespace platform::pipewire {

namespace {

const log::Logger& libraryLog() {
    // Built on first use and shared by both failure paths.
    static const log::Logger logger("platform.pipewire", "pipewire");
    return logger;
}

template <typename F>
bool resolve(void* handle, const char* name, F* out) {
    // POSIX guarantees that a data pointer from dlsym converts to a function
    // pointer; memcpy says so without a cast the compiler would flag.
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr) {
        libraryLog().error("PipeWire cameras are off: %s has no %s", PipeWireLibrary::libraryName(),
                           name);
        return false;
    }
    // Copying the bytes is only sound when a function pointer is as wide as void*.
    static_assert(sizeof(F) == sizeof(void*));
    __builtin_memcpy(out, &symbol, sizeof symbol);
    return true;
}

const PipeWireLibrary* loadOnce() {
    // RTLD_NOW binds every symbol at load rather than on first call; RTLD_LOCAL keeps PipeWire's
    // symbols out of the global lookup scope.
    void* handle = ::dlopen(PipeWireLibrary::libraryName(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        libraryLog().info("PipeWire cameras are off: %s", ::dlerror());
        return nullptr;
    }
    static PipeWireLibrary table;
    PipeWireLibrary& t = table;
    // The && chain stops at the first missing symbol, so only that one is logged and the rest of
    // the table is left unset.
    const bool complete = resolve(handle, "pw_init", &t.init) &&
                          resolve(handle, "pw_thread_loop_new", &t.threadLoopNew) &&
                          resolve(handle, "pw_thread_loop_get_loop", &t.threadLoopGetLoop) &&
                          resolve(handle, "pw_thread_loop_start", &t.threadLoopStart) &&
                          resolve(handle, "pw_thread_loop_stop", &t.threadLoopStop) &&
                          resolve(handle, "pw_thread_loop_destroy", &t.threadLoopDestroy) &&
                          resolve(handle, "pw_thread_loop_lock", &t.threadLoopLock) &&
                          resolve(handle, "pw_thread_loop_unlock", &t.threadLoopUnlock) &&
                          resolve(handle, "pw_context_new", &t.contextNew) &&
                          resolve(handle, "pw_context_destroy", &t.contextDestroy) &&
                          resolve(handle, "pw_context_connect", &t.contextConnect) &&
                          resolve(handle, "pw_core_disconnect", &t.coreDisconnect) &&
                          resolve(handle, "pw_proxy_destroy", &t.proxyDestroy) &&
                          resolve(handle, "pw_properties_new", &t.propertiesNew) &&
                          resolve(handle, "pw_properties_set", &t.propertiesSet) &&
                          resolve(handle, "pw_stream_new", &t.streamNew) &&
                          resolve(handle, "pw_stream_destroy", &t.streamDestroy) &&
                          resolve(handle, "pw_stream_add_listener", &t.streamAddListener) &&
                          resolve(handle, "pw_stream_connect", &t.streamConnect) &&
                          resolve(handle, "pw_stream_update_params", &t.streamUpdateParams) &&
                          resolve(handle, "pw_stream_dequeue_buffer", &t.streamDequeueBuffer) &&
                          resolve(handle, "pw_stream_queue_buffer", &t.streamQueueBuffer) &&
                          resolve(handle, "pw_stream_trigger_process", &t.streamTriggerProcess) &&
                          resolve(handle, "pw_stream_is_driving", &t.streamIsDriving) &&
                          resolve(handle, "pw_stream_get_node_id", &t.streamGetNodeId) &&
                          resolve(handle, "pw_stream_state_as_string", &t.streamStateAsString);
    if (!complete) {
        return nullptr;  // the handle stays: unloading PipeWire is not supported
    }
    // Reached only with every pointer set; pw_init gets no arguments to parse.
    t.init(nullptr, nullptr);
    return &table;
}

}  // namespace

const char* PipeWireLibrary::libraryName() {
    const char* name = std::getenv("ORVIK_PIPEWIRE_LIBRARY");
    // An empty value counts as unset.
    return name != nullptr && *name != '\0' ? name : "libpipewire-0.3.so.0";
}

const PipeWireLibrary* PipeWireLibrary::load() {
    // A function-local static is initialised once even with concurrent callers, so loadOnce runs
    // once; a nullptr result is kept and never retried.
    static const PipeWireLibrary* const library = loadOnce();
    return library;
}

}  // namespace platform::pipewire
