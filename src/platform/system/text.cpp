// Text helpers: code page 1252 case mapping, lengths, registered messages.
#include <strings.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "vexplat/user.h"

namespace {

// Code page 1252: ASCII, plus the accented capitals 0xC0..0xDE except the
// multiplication sign 0xD7, each 0x20 below its small letter.
unsigned char lowerOf(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 0x20);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<unsigned char>(c + 0x20);
    return c;
}

unsigned char upperOf(unsigned char c) {
    if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 0x20);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<unsigned char>(c - 0x20);
    return c;
}

template <typename Map>
char* convert(char* text, Map map) {
    if (!text) return text;
    for (char* p = text; *p; ++p) *p = static_cast<char>(map(static_cast<unsigned char>(*p)));
    return text;
}

constexpr UINT FIRST_REGISTERED = 0xC000;
constexpr UINT REGISTERED_COUNT = 0x3FFF;

// The message number is a pure function of the name, so every program agrees
// on it without a shared registry.
UINT hashedMessage(const std::string& lowered) {
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : lowered) {
        hash ^= c;
        hash *= 16777619u;
    }
    return static_cast<UINT>(FIRST_REGISTERED + hash % REGISTERED_COUNT);
}

}  // namespace

extern "C" {

char* AnsiLower(char* text) { return convert(text, lowerOf); }
char* AnsiUpper(char* text) { return convert(text, upperOf); }

// A text past 32767 bytes reports 32767, not a negative length.
std::int16_t lstrlen(const char* text) {
    return text ? static_cast<std::int16_t>(std::min<std::size_t>(std::strlen(text), 0x7FFF)) : 0;
}

UINT RegisterWindowMessage(const char* name) {
    if (!name || !*name) return 0;
    std::string lowered(name);
    for (char& c : lowered) c = static_cast<char>(lowerOf(static_cast<unsigned char>(c)));
    static std::mutex mutex;
    static std::map<std::string, UINT> byName;
    static std::map<UINT, std::string> byNumber;
    std::lock_guard lock(mutex);
    if (auto found = byName.find(lowered); found != byName.end()) return found->second;
    // Two names of one program on the same number: the later one takes the
    // next free number, which is then only as stable as the order of calls.
    UINT number = hashedMessage(lowered);
    for (UINT tried = 0; tried < REGISTERED_COUNT; ++tried) {
        if (!byNumber.contains(number)) {
            byName.emplace(lowered, number);
            byNumber.emplace(number, lowered);
            return number;
        }
        number = number + 1 == FIRST_REGISTERED + REGISTERED_COUNT ? FIRST_REGISTERED : number + 1;
    }
    return 0;
}
}
