#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <pipewire/pipewire.h>

#include "platform/pipewire/node_mode.h"
#include "platform/pipewire/pipewire_library.h"

namespace platform::pipewire {

// Tells the log when a consumer of a camera node is served another mode
// than it asked for. A node's port has one format, set by the first
// consumer; PipeWire links every later consumer to that format while it
// stands, and some programs (Chromium) take it without a word, so a page
// that asked for 1280x720 shows 1920x1080. The node itself hears nothing of
// a second link: this watches the registry for links out of the node, reads
// the formats the consumer's input port offers (its EnumFormat params) and
// the format the link carries once negotiated, and when none of the
// consumer's formats admits the link's, logs once per link which consumer
// asked for what and what it gets. (The link's own format, not the node's:
// a consumer that reopens at once links while the node still has the
// mode of the one before.)
//
// Thread rules: everything runs on the PipeWire loop's thread.
class ConsumerModeCheck {
public:
    // The node's id in the graph (SPA_ID_INVALID while unknown).
    using NodeIdSource = std::function<std::uint32_t()>;

    ConsumerModeCheck(const PipeWireLibrary& pw, std::string nodeName, NodeIdSource nodeId);
    ~ConsumerModeCheck();
    ConsumerModeCheck(const ConsumerModeCheck&) = delete;
    ConsumerModeCheck& operator=(const ConsumerModeCheck&) = delete;

    // Starts watching on this connection; false when PipeWire gives no registry.
    bool start(pw_core* core);
    void stop();

    // One EnumFormat of a consumer in words ("NV12 1280x720 30/1", each
    // value its default where it is a choice), and whether it admits `mode`
    // (every field it has takes the mode's value).
    static std::string describe(const spa_pod* format);
    static bool admits(const spa_pod* format, const NodeMode& mode);
    // A negotiated (fixed) format as one of the node's modes; empty when it
    // is none of the node's pixel formats.
    static std::optional<NodeMode> modeOf(const spa_pod* format);

private:
    struct Link {
        ConsumerModeCheck* owner = nullptr;
        std::uint32_t id = 0;
        std::uint32_t inputNode = 0;
        pw_proxy* port = nullptr;  // the consumer's input port
        spa_hook portListener{};
        pw_proxy* link = nullptr;
        spa_hook linkListener{};
        int sync = -1;          // the core round trip that ends the port's answer
        bool portRead = false;  // every EnumFormat of the port is in `offered`
        std::vector<std::vector<std::uint8_t>> offered;  // the port's formats, copied
        std::optional<NodeMode> served;                  // the link's format, once negotiated
    };

    static void onGlobal(void* data, std::uint32_t id, std::uint32_t permissions, const char* type,
                         std::uint32_t version, const spa_dict* props);
    static void onGlobalRemove(void* data, std::uint32_t id);
    static void onPortParam(void* data, int seq, std::uint32_t id, std::uint32_t index,
                            std::uint32_t next, const spa_pod* param);
    static void onLinkInfo(void* data, const pw_link_info* info);
    static void onCoreDone(void* data, std::uint32_t id, int seq);

    void dropLink(std::uint32_t id);
    void judge(Link& link);

    const PipeWireLibrary& pw_;
    const std::string nodeName_;
    const NodeIdSource nodeId_;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    spa_hook registryListener_{};
    spa_hook coreListener_{};
    std::map<std::uint32_t, Link> links_;             // by link id, while it stands
    std::set<std::uint32_t> told_;                    // links already judged
    std::map<std::uint32_t, std::string> consumers_;  // node id -> its name
};

}  // namespace platform::pipewire
