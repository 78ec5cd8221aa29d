// The one dispatch from run-time settings to compile-time ones. The byte
// loops and the match model are compiled once per setting, so that every
// test on a setting inside them folds away; these functions pick the copy
// for the settings of a run. Each setting's switch is written here once and
// nowhere else.
//
// Each calls fn with the setting as a std::integral_constant (usable as a
// template argument: `length()` or `decltype(length)::value`) and returns
// what fn returns, which must be one type for every value.
#pragma once

#include <cstdint>
#include <type_traits>

namespace vozidu {

template <uint8_t value>
using SettingConstant = std::integral_constant<uint8_t, value>;

// Context length 0..6; anything above 6 counts as 6 (settings are checked
// before they reach a byte loop).
template <typename Fn>
inline auto with_context_length(uint8_t context_length, Fn&& fn) {
    switch (context_length) {
        case 0: return fn(SettingConstant<0>{});
        case 1: return fn(SettingConstant<1>{});
        case 2: return fn(SettingConstant<2>{});
        case 3: return fn(SettingConstant<3>{});
        case 4: return fn(SettingConstant<4>{});
        case 5: return fn(SettingConstant<5>{});
        default: return fn(SettingConstant<6>{});
    }
}

// A match model's mode 1..5, for a model that is on; anything above 5
// counts as 5.
template <typename Fn>
inline auto with_match_mode(uint8_t match_mode, Fn&& fn) {
    switch (match_mode) {
        case 1: return fn(SettingConstant<1>{});
        case 2: return fn(SettingConstant<2>{});
        case 3: return fn(SettingConstant<3>{});
        case 4: return fn(SettingConstant<4>{});
        default: return fn(SettingConstant<5>{});
    }
}

// Whether the match model is on, as std::true_type or std::false_type: the
// byte loops need only that, the model itself the mode.
template <typename Fn>
inline auto with_match_on(bool match_on, Fn&& fn) {
    if (match_on) return fn(std::true_type{});
    return fn(std::false_type{});
}

// The byte loop of a run: fn(length, match) with the context length and
// whether the match model is on.
template <typename Fn>
inline auto with_byte_loop(uint8_t context_length, bool match_on, Fn&& fn) {
    return with_context_length(context_length, [&](auto length) {
        return with_match_on(match_on, [&](auto match) { return fn(length, match); });
    });
}

}  // namespace vozidu
