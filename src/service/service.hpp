#pragma once
// The recogniser a dictation uses, as the program knows it: parsed once from
// the text of the `service` setting, named back with the same text in the
// settings, logs, events, history rows and answers. Depends on nothing of the
// engine, so every stage can include it.

#include <cstdint>
#include <string_view>

namespace brimvale::service {

enum class Service : std::uint8_t {
    WhisperCpp,
    Parakeet,
    GigaAM,
    OpenAI,
    Yandex,
    RemoteServer,
    // A name the program does not know (a hand-edited setting, an older
    // version's name such as "faster-whisper", the empty text). It has no
    // name of its own: the text as written stays in the settings, and the
    // code that shows it reads it from there. Recognition answers it with
    // Whisper after a warning that names it.
    Unknown,
};

// The recogniser `text` names; exact and case-sensitive, as the settings
// store the names.
constexpr Service parse(std::string_view text) noexcept {
    if (text == "whisper-cpp") return Service::WhisperCpp;
    if (text == "parakeet") return Service::Parakeet;
    if (text == "gigaam") return Service::GigaAM;
    if (text == "openai") return Service::OpenAI;
    if (text == "yandex") return Service::Yandex;
    if (text == "remote-server") return Service::RemoteServer;
    return Service::Unknown;
}

// The setting's text for `service`; empty for Unknown, whose text only the
// settings hold.
constexpr std::string_view name(Service service) noexcept {
    switch (service) {
        case Service::WhisperCpp: return "whisper-cpp";
        case Service::Parakeet: return "parakeet";
        case Service::GigaAM: return "gigaam";
        case Service::OpenAI: return "openai";
        case Service::Yandex: return "yandex";
        case Service::RemoteServer: return "remote-server";
        case Service::Unknown: break;
    }
    return {};
}

// The recognisers that run on this machine from a model of their own.
constexpr bool is_local(Service service) noexcept {
    return service == Service::WhisperCpp || service == Service::Parakeet || service == Service::GigaAM;
}

// The recognisers reached over the network; they need no local model.
constexpr bool is_cloud(Service service) noexcept {
    return service == Service::OpenAI || service == Service::Yandex || service == Service::RemoteServer;
}

}  // namespace brimvale::service
