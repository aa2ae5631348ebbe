#include "platform/capture-auth/av_capture_device.h"

#include <thread>

namespace platform::capture_auth {

const char* mediaTypeName(AVMediaType mediaType) {
    return mediaType == AVMediaType::video ? "video" : "audio";
}

AVAuthorizationStatus AVCaptureDevice::authorizationStatusForMediaType(AVMediaType) {
    return AVAuthorizationStatus::notDetermined;
}

void AVCaptureDevice::requestAccessForMediaType(AVMediaType, std::function<void(bool)> completionHandler) {
    if (completionHandler) {
        std::thread([handler = std::move(completionHandler)] { handler(false); }).detach();
    }
}

void setCaptureAccessPrompt(CaptureAccessPrompt) {}

}  // namespace platform::capture_auth
