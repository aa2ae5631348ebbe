#pragma once

#include <pipewire/pipewire.h>

namespace platform::pipewire {

// libpipewire, loaded at run time. The camera service must run on machines
// without PipeWire, so nothing links libpipewire: its headers give the types
// and the inline SPA helpers (pod builders, loop and core method calls go
// through the interfaces PipeWire hands out), and the few exported functions
// we call are resolved here, once per process.
//
// Thread rules: load() is callable from any thread; the table it returns is
// immutable and lives until the process ends (the library is never unloaded:
// PipeWire does not support that).
struct PipeWireLibrary {
    // The soname, or $ORVIK_PIPEWIRE_LIBRARY when set (tests name a missing
    // library to see the service run without PipeWire).
    static const char* libraryName();
    // The table, or nullptr when the library or one of its functions is
    // missing; the reason is logged once (category "pipewire").
    static const PipeWireLibrary* load();

    decltype(&::pw_init) init;
    decltype(&::pw_thread_loop_new) threadLoopNew;
    decltype(&::pw_thread_loop_get_loop) threadLoopGetLoop;
    decltype(&::pw_thread_loop_start) threadLoopStart;
    decltype(&::pw_thread_loop_stop) threadLoopStop;
    decltype(&::pw_thread_loop_destroy) threadLoopDestroy;
    decltype(&::pw_thread_loop_lock) threadLoopLock;
    decltype(&::pw_thread_loop_unlock) threadLoopUnlock;
    decltype(&::pw_context_new) contextNew;
    decltype(&::pw_context_destroy) contextDestroy;
    decltype(&::pw_context_connect) contextConnect;
    decltype(&::pw_core_disconnect) coreDisconnect;
    decltype(&::pw_proxy_destroy) proxyDestroy;
    decltype(&::pw_properties_new) propertiesNew;
    decltype(&::pw_properties_set) propertiesSet;
    decltype(&::pw_stream_new) streamNew;
    decltype(&::pw_stream_destroy) streamDestroy;
    decltype(&::pw_stream_add_listener) streamAddListener;
    decltype(&::pw_stream_connect) streamConnect;
    decltype(&::pw_stream_update_params) streamUpdateParams;
    decltype(&::pw_stream_dequeue_buffer) streamDequeueBuffer;
    decltype(&::pw_stream_queue_buffer) streamQueueBuffer;
    decltype(&::pw_stream_trigger_process) streamTriggerProcess;
    decltype(&::pw_stream_is_driving) streamIsDriving;
    decltype(&::pw_stream_get_node_id) streamGetNodeId;
    decltype(&::pw_stream_state_as_string) streamStateAsString;
};

}  // namespace platform::pipewire
