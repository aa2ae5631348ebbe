#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Reads YUV4MPEG2 streams of 8-bit 4:2:0 pictures (as ffmpeg's -f yuv4mpegpipe
// writes them): the header line, then per frame "FRAME...\n" and the Y, U and
// V planes.
//
// Thread rules: one thread.
class Y4mReader {
public:
    struct Header {
        int width = 0;
        int height = 0;
        int fpsNumerator = 30;
        int fpsDenominator = 1;
        std::string colourspace = "420jpeg";
    };
    enum class Result { frame, end, error };

    // Takes the stream (not closed here: the caller owns it).
    explicit Y4mReader(std::FILE* input) : input_(input) {}

    // Reads and checks the header; false with error() set when it is not a
    // 4:2:0 8-bit Y4M stream.
    bool readHeader();
    const Header& header() const { return header_; }
    // Reads the next frame into y (width*height bytes), u and v (each a
    // quarter of that). end at a clean end of stream, error (with error()) for
    // a malformed frame header or a truncated picture.
    Result readFrame(std::vector<std::uint8_t>& y, std::vector<std::uint8_t>& u,
                     std::vector<std::uint8_t>& v);
    // Starts over from the first frame (files only).
    bool rewind();
    const std::string& error() const { return error_; }

private:
    bool readLine(std::string* line, std::size_t limit);

    std::FILE* input_;
    Header header_;
    long firstFrameOffset_ = -1;
    std::string error_;
};
