/*
 * Parses a YUV4MPEG2 header line into header_ and checks it, then reads frames as a "FRAME" line
 * followed by three planes whose sizes come from the header. readHeader() must succeed before
 * readFrame() or rewind() are used. error_ keeps the message of the latest failure.
 */
#include "tools/feed/y4m_reader.h"

#include <cstdlib>
#include <sstream>

// The newline is consumed but not stored. Returns false at end of file, even after a partial line,
// and once a line would exceed `limit` characters; that extra character is consumed and dropped.
bool Y4mReader::readLine(std::string* line, std::size_t limit) {
    line->clear();
    for (;;) {
        const int c = std::fgetc(input_);
        if (c == EOF) {
            return false;
        }
        if (c == '\n') {
            return true;
        }
        if (line->size() >= limit) {
            return false;
        }
        line->push_back(static_cast<char>(c));
    }
}

bool Y4mReader::readHeader() {
    std::string line;
    if (!readLine(&line, 1024) || line.rfind("YUV4MPEG2", 0) != 0) {
        error_ = "not a YUV4MPEG2 stream (expected a line starting with \"YUV4MPEG2\")";
        return false;
    }
    // Skips the nine-character signature. Fields are split on whitespace, and a field whose tag is
    // unknown is ignored.
    std::istringstream fields(line.substr(9));
    std::string field;
    while (fields >> field) {
        const char tag = field[0];
        const std::string value = field.substr(1);
        if (tag == 'W') {
            // atoi yields 0 for text that is not a number, so the size checks below reject it.
            header_.width = std::atoi(value.c_str());
        } else if (tag == 'H') {
            header_.height = std::atoi(value.c_str());
        } else if (tag == 'F') {
            const auto colon = value.find(':');
            if (colon == std::string::npos) {
                error_ = "malformed frame rate \"" + field + "\" in the Y4M header";
                return false;
            }
            header_.fpsNumerator = std::atoi(value.substr(0, colon).c_str());
            header_.fpsDenominator = std::atoi(value.substr(colon + 1).c_str());
        } else if (tag == 'C') {
            header_.colourspace = value;
        }
    }
    // The chroma planes are a quarter of the luma plane, so odd sizes are refused.
    if (header_.width <= 0 || header_.height <= 0 || header_.width % 2 != 0 ||
        header_.height % 2 != 0) {
        error_ = "the Y4M header gives no usable picture size";
        return false;
    }
    // With no C field the default "420jpeg" passes. Any name not starting with "420", or
    // containing "p1", is rejected.
    if (header_.colourspace.rfind("420", 0) != 0 || header_.colourspace.find("p1") != std::string::npos) {
        error_ = "the Y4M stream is " + header_.colourspace + "; expected 8-bit 4:2:0 (C420jpeg, C420mpeg2 or C420paldv)";
        return false;
    }
    // A missing or nonpositive part, such as F30:0, falls back to 30/1.
    if (header_.fpsNumerator <= 0 || header_.fpsDenominator <= 0) {
        header_.fpsNumerator = 30;
        header_.fpsDenominator = 1;
    }
    // For a stream that cannot be seeked, ftell returns -1, and rewind() then fails.
    firstFrameOffset_ = std::ftell(input_);
    return true;
}

Y4mReader::Result Y4mReader::readFrame(std::vector<std::uint8_t>& y, std::vector<std::uint8_t>& u,
                                       std::vector<std::uint8_t>& v) {
    std::string line;
    if (!readLine(&line, 1024)) {
        // Only end of file with nothing read counts as a clean end. A partial or overlong line is
        // an error.
        if (line.empty() && std::feof(input_)) {
            return Result::end;
        }
        error_ = "truncated or malformed frame header";
        return Result::error;
    }
    // Only the prefix is checked; any parameters after "FRAME" are ignored.
    if (line.rfind("FRAME", 0) != 0) {
        error_ = "expected \"FRAME\", found \"" + line.substr(0, 20) + "\"";
        return Result::error;
    }
    // For example, 640x480 gives 307200 luma bytes and 76800 for each chroma plane, which is
    // 460800 bytes in total.
    const std::size_t lumaSize = static_cast<std::size_t>(header_.width) * header_.height;
    y.resize(lumaSize);
    u.resize(lumaSize / 4);
    v.resize(lumaSize / 4);
    if (std::fread(y.data(), 1, y.size(), input_) != y.size() ||
        std::fread(u.data(), 1, u.size(), input_) != u.size() ||
        std::fread(v.data(), 1, v.size(), input_) != v.size()) {
        error_ = "truncated picture: a frame of " + std::to_string(header_.width) + "x" +
                 std::to_string(header_.height) + " needs " + std::to_string(lumaSize * 3 / 2) + " bytes";
        return Result::error;
    }
    return Result::frame;
}

bool Y4mReader::rewind() {
    return firstFrameOffset_ >= 0 && std::fseek(input_, firstFrameOffset_, SEEK_SET) == 0;
}
