/*
 * Watches the PipeWire registry for links out of one camera node and logs once per link when the
 * consumer on the other end is served a mode that none of its offered formats admits. onGlobal
 * records node names and, for each link out of this node, binds the consumer's input port and the
 * link. It asks the port for its EnumFormat params and queues a core sync after them. onPortParam
 * copies the formats as they arrive, onCoreDone marks the port's answer complete, and onLinkInfo
 * turns the negotiated format into a NodeMode. judge runs after the last two of these and
 * compares. valuesOf and admitsValue read each property of a format pod, bounded by its declared
 * size, and test a wanted value against it.
 */
#include "platform/pipewire/consumer_mode_check.h"

#include <spa/param/video/format-utils.h>
#include <spa/pod/iter.h>
#include <spa/utils/dict.h>

#include <cstdlib>
#include <string_view>

#include "platform/log/log.h"

namespace platform::pipewire {

namespace {

// A function-local static, so the logger is made on first use and shared by every check.
const log::Logger& checkLog() {
    static const log::Logger logger("platform.pipewire", "pipewire");
    return logger;
}

// A property's values: the first is the default; `choice` says what the
// others are (none, an enum of alternatives, a min and max...).
struct Values {
    // Points into the pod itself, not a copy, so it is valid only while that pod is.
    const void* items = nullptr;
    std::uint32_t count = 0;
    std::uint32_t choice = SPA_CHOICE_None;
};

// The values of one property of a format from another process, read only
// where they are what they claim: of `type`, each item `itemSize` bytes
// (a choice whose items are another size, or none, is refused rather than
// read past its end or divided by).
std::optional<Values> valuesOf(const spa_pod* format, std::uint32_t key, std::uint32_t type,
                               std::uint32_t itemSize) {
    // The caller has already checked the pod is an object: spa_format_parse in modeOf and admits,
    // or the `!spa_pod_is_object` test before a format is stored in onPortParam.
    const auto* object = reinterpret_cast<const spa_pod_object*>(format);
    const spa_pod_prop* prop = spa_pod_object_find_prop(object, nullptr, key);
    if (prop == nullptr) {
        return std::nullopt;
    }
    const spa_pod& value = prop->value;
    Values v;
    if (value.type == SPA_TYPE_Choice) {
        // The choice header must fit before its child pod is read; a shorter body would make the
        // subtraction below wrap around.
        if (value.size < sizeof(spa_pod_choice_body)) {
            return std::nullopt;
        }
        const auto* choice = reinterpret_cast<const spa_pod_choice*>(&value);
        const spa_pod& child = choice->body.child;
        // Checking the child's declared size against itemSize is what makes the division below and
        // the later casts to T sound: a rectangle choice must carry 8-byte items.
        if (child.type != type || child.size != itemSize) {
            return std::nullopt;
        }
        v.choice = choice->body.type;
        // The number of items is the body after the choice header divided by the item size: a
        // Range of three spa_rectangle values (8 bytes each) yields count 3.
        v.count = (value.size - static_cast<std::uint32_t>(sizeof(spa_pod_choice_body))) / itemSize;
        v.items = SPA_PTROFF(&choice->body, sizeof(spa_pod_choice_body), const void);
        // A None choice has only its default; extra items are ignored, so admitsValue's None case
        // reads items[0] alone.
        if (v.choice == SPA_CHOICE_None && v.count > 1) {
            v.count = 1;
        }
    } else {
        if (value.type != type || value.size < itemSize) {
            return std::nullopt;
        }
        v.count = 1;
        v.items = SPA_POD_BODY_CONST(&value);
    }
    // A choice with a header and no items would leave items[0] past the end; refusing it lets
    // every caller read items[0] unchecked.
    if (v.count == 0) {
        return std::nullopt;
    }
    return v;
}

// Compares fractions by cross-multiplying in 64 bits, so 30/1 and 60/2 compare equal without
// division and the products of two 32-bit values cannot overflow.
bool lessOrEqual(const spa_fraction& a, const spa_fraction& b) {
    return std::uint64_t{a.num} * b.denom <= std::uint64_t{b.num} * a.denom;
}

bool sameFraction(const spa_fraction& a, const spa_fraction& b) {
    return std::uint64_t{a.num} * b.denom == std::uint64_t{b.num} * a.denom;
}

// Whether the values admit `want`: the value itself, one of an enum, within
// a range; flags are taken as admitting anything.
template <typename T, typename Equal, typename Within>
bool admitsValue(const Values& v, const T& want, Equal equal, Within within) {
    // `v.count` is at least 1 here, as valuesOf refuses empty values.
    const auto* items = static_cast<const T*>(v.items);
    switch (v.choice) {
        case SPA_CHOICE_None:
            return equal(items[0], want);
        case SPA_CHOICE_Enum:
            // In an enum items[0] is the default and the alternatives start at items[1]; the
            // default is only checked on its own when there are no alternatives.
            for (std::uint32_t i = 1; i < v.count; ++i) {
                if (equal(items[i], want)) {
                    return true;
                }
            }
            return v.count == 1 && equal(items[0], want);
        case SPA_CHOICE_Range:
        case SPA_CHOICE_Step:
            // items[1] and items[2] are the minimum and maximum; a range that lacks them falls
            // back to its default.
            return v.count >= 3 ? within(items[1], items[2], want) : equal(items[0], want);
        default:
            // Flags and any choice type not known here are taken as admitting the value, so an
            // unfamiliar format is never reported.
            return true;
    }
}

}  // namespace

ConsumerModeCheck::ConsumerModeCheck(const PipeWireLibrary& pw, std::string nodeName,
                                     NodeIdSource nodeId)
    : pw_(pw), nodeName_(std::move(nodeName)), nodeId_(std::move(nodeId)) {}

ConsumerModeCheck::~ConsumerModeCheck() {
    // Releases every proxy and hook, so the PipeWire connection must still be alive, and the
    // loop's lock held, when the check is destroyed.
    stop();
}

// PipeWire's method calls are macros with C casts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"

bool ConsumerModeCheck::start(pw_core* core) {
    // Restarting on a new connection first drops everything bound on the old one, so no link or
    // name from the previous session survives.
    stop();
    core_ = core;
    registry_ = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    if (registry_ == nullptr) {
        core_ = nullptr;
        return false;
    }
    // The event tables are built once and shared by every instance; each instance is told apart by
    // the `this` passed as data.
    static const pw_registry_events registryEvents = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = &ConsumerModeCheck::onGlobal;
        e.global_remove = &ConsumerModeCheck::onGlobalRemove;
        return e;
    }();
    static const pw_core_events coreEvents = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = &ConsumerModeCheck::onCoreDone;
        return e;
    }();
    pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
    pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
    return true;
}

void ConsumerModeCheck::stop() {
    while (!links_.empty()) {
        dropLink(links_.begin()->first);
    }
    told_.clear();
    consumers_.clear();
    if (registry_ != nullptr) {
        spa_hook_remove(&registryListener_);
        spa_hook_remove(&coreListener_);
        pw_.proxyDestroy(reinterpret_cast<pw_proxy*>(registry_));
        registry_ = nullptr;
    }
    core_ = nullptr;
}

void ConsumerModeCheck::onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type,
                                 std::uint32_t, const spa_dict* props) {
    auto* self = static_cast<ConsumerModeCheck*>(data);
    // Globals without properties or a type carry nothing to match on and are ignored.
    if (props == nullptr || type == nullptr) {
        return;
    }
    if (std::string_view(type) == PW_TYPE_INTERFACE_Node) {
        // Nodes of every kind are recorded, not only consumers, so that judge can name the input
        // node of a link; the application name is preferred over the node name.
        const char* name = spa_dict_lookup(props, PW_KEY_APP_NAME);
        if (name == nullptr) {
            name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
        }
        self->consumers_[id] = name != nullptr ? name : "?";
        return;
    }
    if (std::string_view(type) != PW_TYPE_INTERFACE_Link) {
        return;
    }
    const char* output = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE);
    const char* input = spa_dict_lookup(props, PW_KEY_LINK_INPUT_NODE);
    const char* port = spa_dict_lookup(props, PW_KEY_LINK_INPUT_PORT);
    // Read at each link, since the node's id is only known once the node is in the graph and
    // changes when it is made again.
    const std::uint32_t node = self->nodeId_();
    if (output == nullptr || input == nullptr || port == nullptr || node == SPA_ID_INVALID ||
        std::strtoul(output, nullptr, 10) != node || self->links_.contains(id)) {
        return;
    }
    auto* portProxy = static_cast<pw_proxy*>(pw_registry_bind(
        self->registry_, static_cast<std::uint32_t>(std::strtoul(port, nullptr, 10)),
        PW_TYPE_INTERFACE_Port, PW_VERSION_PORT, 0));
    auto* linkProxy = static_cast<pw_proxy*>(
        pw_registry_bind(self->registry_, id, PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, 0));
    // The entry is made before the null checks so that dropLink releases whichever proxy was bound
    // when the other was not.
    Link& link = self->links_[id];
    link.owner = self;
    link.id = id;
    link.inputNode = static_cast<std::uint32_t>(std::strtoul(input, nullptr, 10));
    link.port = portProxy;
    link.link = linkProxy;
    if (portProxy == nullptr || linkProxy == nullptr) {
        self->dropLink(id);
        return;
    }
    // What the consumer's port offers; a core round trip after the request
    // marks the end of its answer. The link tells its format once
    // negotiated (and again when it changes).
    static const pw_port_events portEvents = [] {
        pw_port_events e{};
        e.version = PW_VERSION_PORT_EVENTS;
        e.param = &ConsumerModeCheck::onPortParam;
        return e;
    }();
    static const pw_link_events linkEvents = [] {
        pw_link_events e{};
        e.version = PW_VERSION_LINK_EVENTS;
        e.info = &ConsumerModeCheck::onLinkInfo;
        return e;
    }();
    pw_port_add_listener(reinterpret_cast<pw_port*>(portProxy), &link.portListener, &portEvents,
                         &link);
    pw_link_add_listener(reinterpret_cast<pw_link*>(linkProxy), &link.linkListener, &linkEvents,
                         &link);
    // Asks for every EnumFormat of the port; the answers arrive through onPortParam before the
    // reply to the sync queued next.
    pw_port_enum_params(reinterpret_cast<pw_port*>(portProxy), 0, SPA_PARAM_EnumFormat, 0, 0,
                        nullptr);
    // The sequence number kept here is what onCoreDone matches to know the port's list is
    // complete.
    link.sync = pw_core_sync(self->core_, PW_ID_CORE, 0);
}

#pragma GCC diagnostic pop

void ConsumerModeCheck::onGlobalRemove(void* data, std::uint32_t id) {
    auto* self = static_cast<ConsumerModeCheck*>(data);
    // Called for every removed global; each call only acts on the containers that hold this id.
    self->dropLink(id);
    self->told_.erase(id);
    self->consumers_.erase(id);
}

void ConsumerModeCheck::onPortParam(void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t,
                                    const spa_pod* param) {
    auto* link = static_cast<Link*>(data);
    // Bounded: a consumer offers a few formats, each a few hundred bytes.
    constexpr std::size_t kMostFormats = 64;
    constexpr std::size_t kLargestFormat = 4096;
    // Formats after the port's answer is complete are ignored, as are those beyond the count and
    // size bounds, so a misbehaving consumer cannot grow memory without end.
    if (id != SPA_PARAM_EnumFormat || param == nullptr || !spa_pod_is_object(param) ||
        link->portRead || link->offered.size() >= kMostFormats ||
        SPA_POD_SIZE(param) > kLargestFormat) {
        return;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(static_cast<const void*>(param));
    // The pod is copied as raw bytes, because judge reads it later, from another event.
    link->offered.emplace_back(bytes, bytes + SPA_POD_SIZE(param));
}

void ConsumerModeCheck::onLinkInfo(void* data, const pw_link_info* info) {
    auto* link = static_cast<Link*>(data);
    // Info events that do not change the format are skipped; a format change that is not one of
    // the node's modes clears `served` and judges nothing.
    if (info == nullptr || (info->change_mask & PW_LINK_CHANGE_MASK_FORMAT) == 0 ||
        info->format == nullptr) {
        return;
    }
    link->served = modeOf(info->format);
    if (link->served) {
        link->owner->judge(*link);
    }
}

void ConsumerModeCheck::onCoreDone(void* data, std::uint32_t id, int seq) {
    auto* self = static_cast<ConsumerModeCheck*>(data);
    if (id != PW_ID_CORE) {
        return;
    }
    for (auto& [linkId, link] : self->links_) {
        // Only the first link whose sync matches is marked; done events for other round trips find
        // none and are ignored.
        if (link.sync == seq) {
            link.portRead = true;
            self->judge(link);
            return;
        }
    }
}

// Once the port's formats are in and the link has its format; once per
// link. The proxies stay until the link goes (destroying one from within
// its own event is not safe).
void ConsumerModeCheck::judge(Link& link) {
    // judge is called from both onLinkInfo and onCoreDone, and acts only on whichever call finds
    // both halves present.
    if (!link.portRead || !link.served || told_.contains(link.id)) {
        return;
    }
    // Marked before logging, so a later format change on the same link is not judged again until
    // the link's id is removed.
    told_.insert(link.id);
    const NodeMode served = *link.served;
    bool admitted = link.offered.empty();  // nothing read (no permission): nothing to say
    for (const auto& format : link.offered) {
        // One admitting format is enough; every format is tested until one admits.
        admitted = admitted || admits(reinterpret_cast<const spa_pod*>(format.data()), served);
    }
    if (!admitted) {
        // The name may be missing if the consumer's node global has not been seen; the message
        // shows "?" then.
        const auto consumer = consumers_.find(link.inputNode);
        // Written whatever ORVIK_LOG says: the person whose call shows the
        // wrong size looks for it.
        checkLog().log(
            log::Level::defaultLevel,
            "camera node %s: consumer \"%s\" (node %u) asked for %s and is served %s "
            "(a node has one mode at a time: the first consumer's)",
            nodeName_.c_str(), consumer != consumers_.end() ? consumer->second.c_str() : "?",
            link.inputNode,
            describe(reinterpret_cast<const spa_pod*>(link.offered.front().data())).c_str(),
            served.text().c_str());
    }
    // The copied formats are no longer needed after judging and their memory is given back.
    link.offered.clear();
    link.offered.shrink_to_fit();
}

void ConsumerModeCheck::dropLink(std::uint32_t id) {
    const auto it = links_.find(id);
    if (it == links_.end()) {
        return;
    }
    Link& link = it->second;
    // A listener is added only when both proxies were made.
    if (link.port != nullptr && link.link != nullptr) {
        spa_hook_remove(&link.portListener);
        spa_hook_remove(&link.linkListener);
    }
    if (link.port != nullptr) {
        pw_.proxyDestroy(link.port);
    }
    if (link.link != nullptr) {
        pw_.proxyDestroy(link.link);
    }
    links_.erase(it);
}

std::optional<NodeMode> ConsumerModeCheck::modeOf(const spa_pod* format) {
    // Read as plain numbers, not through SPA's parser into its enum: the
    // format comes from another process and may hold any value.
    std::uint32_t mediaType = 0;
    std::uint32_t mediaSubtype = 0;
    // Only raw video is a node mode; any other media type, or a pod that does not parse, yields
    // nothing.
    if (spa_format_parse(format, &mediaType, &mediaSubtype) < 0 ||
        mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
        return std::nullopt;
    }
    const auto pixels =
        valuesOf(format, SPA_FORMAT_VIDEO_format, SPA_TYPE_Id, sizeof(std::uint32_t));
    const auto size =
        valuesOf(format, SPA_FORMAT_VIDEO_size, SPA_TYPE_Rectangle, sizeof(spa_rectangle));
    const auto rate =
        valuesOf(format, SPA_FORMAT_VIDEO_framerate, SPA_TYPE_Fraction, sizeof(spa_fraction));
    // A frame rate is optional and, when missing, stays at NodeMode's default; pixel format and
    // size are required.
    if (!pixels || !size) {
        return std::nullopt;
    }
    const std::optional<NodePixelFormat> pixelFormat =
        nodePixelFormatOf(static_cast<const std::uint32_t*>(pixels->items)[0]);
    if (!pixelFormat) {
        return std::nullopt;
    }
    NodeMode mode;
    mode.format = *pixelFormat;
    const spa_rectangle& dimensions = static_cast<const spa_rectangle*>(size->items)[0];
    // The bound keeps each dimension within what the casts to int32_t below can hold.
    if (dimensions.width > 65536 || dimensions.height > 65536) {
        return std::nullopt;
    }
    mode.width = static_cast<std::int32_t>(dimensions.width);
    mode.height = static_cast<std::int32_t>(dimensions.height);
    if (rate) {
        const spa_fraction& r = static_cast<const spa_fraction*>(rate->items)[0];
        mode.rateNumerator = r.num;
        mode.rateDenominator = r.denom;
    }
    return mode;
}

std::string ConsumerModeCheck::describe(const spa_pod* format) {
    std::string text;
    if (const auto v =
            valuesOf(format, SPA_FORMAT_VIDEO_format, SPA_TYPE_Id, sizeof(std::uint32_t))) {
        // Each value described is the default of a choice; an id the node does not know is written
        // as its number.
        const std::uint32_t id = static_cast<const std::uint32_t*>(v->items)[0];
        if (const std::optional<NodePixelFormat> known = nodePixelFormatOf(id)) {
            text = nodePixelFormatName(*known);
        } else {
            text = "format ";
            text += std::to_string(id);
        }
    } else {
        // A format with no pixel-format property places no limit on it and is described so; a
        // missing size or rate is left out of the text.
        text = "any format";
    }
    if (const auto v =
            valuesOf(format, SPA_FORMAT_VIDEO_size, SPA_TYPE_Rectangle, sizeof(spa_rectangle))) {
        const auto& size = static_cast<const spa_rectangle*>(v->items)[0];
        text.append(" ").append(std::to_string(size.width)).append("x");
        text.append(std::to_string(size.height));
    }
    if (const auto v =
            valuesOf(format, SPA_FORMAT_VIDEO_framerate, SPA_TYPE_Fraction, sizeof(spa_fraction))) {
        const auto& rate = static_cast<const spa_fraction*>(v->items)[0];
        text.append(" ").append(std::to_string(rate.num)).append("/");
        text.append(std::to_string(rate.denom));
    }
    return text;
}

bool ConsumerModeCheck::admits(const spa_pod* format, const NodeMode& mode) {
    std::uint32_t mediaType = 0;
    std::uint32_t mediaSubtype = 0;
    // Only raw video can admit a node's mode.
    if (spa_format_parse(format, &mediaType, &mediaSubtype) < 0 ||
        mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
        return false;
    }
    // A property the format does not have places no limit, so each test below runs only when its
    // value was read.
    if (const auto v =
            valuesOf(format, SPA_FORMAT_VIDEO_format, SPA_TYPE_Id, sizeof(std::uint32_t))) {
        const std::uint32_t want = spaVideoFormat(mode.format);
        if (!admitsValue(
                *v, want, [](std::uint32_t a, std::uint32_t b) { return a == b; },
                [](std::uint32_t, std::uint32_t, std::uint32_t) { return true; })) {
            return false;
        }
    }
    if (const auto v =
            valuesOf(format, SPA_FORMAT_VIDEO_size, SPA_TYPE_Rectangle, sizeof(spa_rectangle))) {
        const spa_rectangle want{static_cast<std::uint32_t>(mode.width),
                                 static_cast<std::uint32_t>(mode.height)};
        if (!admitsValue(
                *v, want,
                [](const spa_rectangle& a, const spa_rectangle& b) {
                    return a.width == b.width && a.height == b.height;
                },
                [](const spa_rectangle& low, const spa_rectangle& high, const spa_rectangle& w) {
                    return low.width <= w.width && w.width <= high.width &&
                           low.height <= w.height && w.height <= high.height;
                })) {
            return false;
        }
    }
    if (const auto v =
            valuesOf(format, SPA_FORMAT_VIDEO_framerate, SPA_TYPE_Fraction, sizeof(spa_fraction))) {
        const spa_fraction want{mode.rateNumerator, mode.rateDenominator};
        // A rate of 0/1 is "any rate", as PipeWire's own formats use it.
        const auto& first = static_cast<const spa_fraction*>(v->items)[0];
        // Only a fixed 0/1 is taken as "any"; the check tests the numerator alone, so any fixed
        // rate whose numerator is 0 admits every rate.
        if (!(v->choice == SPA_CHOICE_None && first.num == 0) &&
            !admitsValue(
                *v, want, sameFraction,
                [](const spa_fraction& low, const spa_fraction& high, const spa_fraction& w) {
                    return lessOrEqual(low, w) && lessOrEqual(w, high);
                })) {
            return false;
        }
    }
    return true;
}

}  // namespace platform::pipewire
