#include "platform/foundation/bundle.h"

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>

namespace platform::foundation {

namespace {

std::string executablePath() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

class InfoParser {
public:
    explicit InfoParser(const std::string& text) : text_(text) {}

    std::optional<std::map<std::string, std::string>> parse() {
        std::map<std::string, std::string> values;
        if (!expect('{')) {
            return std::nullopt;
        }
        skipSpace();
        if (peek() == '}') {
            ++pos_;
            return finish(values);
        }
        for (;;) {
            auto key = string();
            if (!key || !expect(':')) {
                return std::nullopt;
            }
            auto value = string();
            if (!value) {
                return std::nullopt;
            }
            values[*key] = *value;
            skipSpace();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == '}') {
                ++pos_;
                return finish(values);
            }
            return std::nullopt;
        }
    }

private:
    std::optional<std::map<std::string, std::string>> finish(std::map<std::string, std::string>& v) {
        skipSpace();
        if (pos_ != text_.size()) {
            return std::nullopt;
        }
        return std::move(v);
    }
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    void skipSpace() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) {
            ++pos_;
        }
    }
    bool expect(char c) {
        skipSpace();
        if (peek() != c) {
            return false;
        }
        ++pos_;
        return true;
    }
    std::optional<std::string> string() {
        if (!expect('"')) {
            return std::nullopt;
        }
        std::string out;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '"') {
                return out;
            }
            if (c == '\\') {
                if (pos_ >= text_.size()) {
                    return std::nullopt;
                }
                const char e = text_[pos_++];
                switch (e) {
                    case '"': case '\\': case '/': out += e; break;
                    case 'n': out += '\n'; break;
                    case 't': out += '\t'; break;
                    default: return std::nullopt;  // \uXXXX is not needed for identifiers
                }
                continue;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                return std::nullopt;
            }
            out += c;
        }
        return std::nullopt;
    }

    const std::string& text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::map<std::string, std::string>> Bundle::parseInfo(const std::string& text) {
    return InfoParser(text).parse();
}

std::optional<Bundle> Bundle::atPath(const std::string& path) {
    std::ifstream in(path + "/Contents/Info.json");
    if (!in) {
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    auto info = parseInfo(text.str());
    if (!info) {
        return std::nullopt;
    }
    Bundle bundle;
    bundle.path_ = path;
    bundle.info_ = std::move(*info);
    return bundle;
}

const Bundle& Bundle::mainBundle() {
    static const Bundle bundle = [] {
        const std::string exe = executablePath();
        const std::string macos = parentOf(exe);
        if (nameOf(macos) == "MacOS") {
            const std::string contents = parentOf(macos);
            if (nameOf(contents) == "Contents") {
                if (auto b = atPath(parentOf(contents))) {
                    return *b;
                }
            }
        }
        Bundle fallback;
        fallback.path_ = macos;
        fallback.info_["CFBundleIdentifier"] = nameOf(exe);
        fallback.info_["CFBundleExecutable"] = nameOf(exe);
        return fallback;
    }();
    return bundle;
}

std::string Bundle::bundleIdentifier() const {
    return infoValue("CFBundleIdentifier").value_or(std::string());
}

std::optional<std::string> Bundle::infoValue(const std::string& key) const {
    const auto it = info_.find(key);
    if (it == info_.end()) {
        return std::nullopt;
    }
    return it->second;
}

}  // namespace platform::foundation
