#include "bl_platform/accel.hpp"

#include <array>

#include "bl_core/error.hpp"
#include "support/text.hpp"

namespace bl_platform::accel {

namespace {

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_upper(c);
    return out;
}
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The number of a function key name (F5, F05, F+5), none when it is not one.
std::optional<int> function_number(std::string_view k) {
    if (k.size() < 2 || k.size() > 3 || k[0] != 'F') return std::nullopt;
    std::string_view digits = k.substr(1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    int n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 24) return std::nullopt;
    return n;
}

struct Flags {
    bool ctrl = false, alt = false, shift = false, super = false;
};

// Sets the flag a modifier name stands for; false for a name that is none of them. GTK also reads <Ctl> and
// <Shft>, and <Mod2>, <Mod3>, <Mod5> and <Release>, which stand for none of the four flags (Mod2 is Num Lock on
// most keyboards, and a binding on release is still that key).
bool set_modifier(Flags& f, std::string_view lowered, bool gtk) {
    struct Name {
        std::string_view name;
        bool Flags::*flag;  // none: read, and no flag set
        bool user, gtk;     // read from the user grammar, from GTK notation
    };
    static constexpr std::array<Name, 18> names{{
        {"ctrl", &Flags::ctrl, true, true},
        {"control", &Flags::ctrl, true, true},
        {"ctl", &Flags::ctrl, false, true},
        {"primary", &Flags::ctrl, false, true},
        {"alt", &Flags::alt, true, true},
        {"mod1", &Flags::alt, false, true},
        {"shift", &Flags::shift, true, true},
        {"shft", &Flags::shift, false, true},
        {"super", &Flags::super, true, true},
        {"meta", &Flags::super, true, true},
        {"cmd", &Flags::super, true, false},
        {"win", &Flags::super, true, false},
        {"hyper", &Flags::super, false, true},
        {"mod4", &Flags::super, false, true},
        {"mod2", nullptr, false, true},
        {"mod3", nullptr, false, true},
        {"mod5", nullptr, false, true},
        {"release", nullptr, false, true},
    }};
    for (const auto& n : names) {
        if (n.name == lowered && (gtk ? n.gtk : n.user)) {
            if (n.flag) f.*n.flag = true;
            return true;
        }
    }
    return false;
}

// The key of a GTK key name, as GDK reads the names of the keys an accelerator can hold: exact names, case
// included (a, A, 5, space, F5; f5, Space and F05 are no key names), the old Sun names L1 to L10 and R1 to R4 of
// F11 to F24, and all of them also with the prefix "XF86", which GDK drops.
std::optional<std::string> gtk_key(std::string_view name) {
    if (name.starts_with("XF86")) name.remove_prefix(4);
    if (name.size() == 1 && ascii_alnum(name[0])) return std::string(1, ascii_upper(name[0]));
    if (name == "space") return "SPACE";
    if (name.size() < 2 || name.size() > 3 || (name[0] != 'F' && name[0] != 'L' && name[0] != 'R') || name[1] == '0')
        return std::nullopt;
    int n = 0;
    for (char c : name.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (name[0] == 'L' && n <= 10) n += 10;
    else if (name[0] == 'R' && n <= 4) n += 20;
    else if (name[0] != 'F') return std::nullopt;
    if (n < 1 || n > 24) return std::nullopt;
    return "F" + std::to_string(n);
}

Accelerator make(std::string key, const Flags& f) {
    return Accelerator{std::move(key), f.ctrl, f.alt, f.shift, f.super};
}

}  // namespace

std::string InvalidAccelerator::message() const {
    return "invalid accelerator " + bl_core::quoted(input) + ": expected e.g. \"Super+Shift+N\"";
}

bool valid_key(std::string_view k) {
    if (k.size() == 1) return ascii_alnum(k[0]);
    if (function_number(k)) return true;
    return k == "SPACE";
}

std::expected<Accelerator, InvalidAccelerator> from_str(std::string_view s) {
    auto invalid = [&] { return std::unexpected(InvalidAccelerator{std::string(s)}); };
    Flags flags;
    std::string_view rest = s;
    for (auto plus = rest.find('+'); plus != std::string_view::npos; plus = rest.find('+')) {
        if (!set_modifier(flags, ascii_lower(support::text::trim(rest.substr(0, plus))), false)) return invalid();
        rest.remove_prefix(plus + 1);
    }
    std::string key = ascii_upper(support::text::trim(rest));
    if (!valid_key(key)) return invalid();
    return make(std::move(key), flags);
}

std::string to_string(const Accelerator& a) {
    std::string out;
    if (a.super) out += "Super+";
    if (a.ctrl) out += "Ctrl+";
    if (a.alt) out += "Alt+";
    if (a.shift) out += "Shift+";
    return out + a.key;
}

bool same_keys(const Accelerator& a, const Accelerator& b) {
    if (a.ctrl != b.ctrl || a.alt != b.alt || a.shift != b.shift || a.super != b.super) return false;
    auto fa = function_number(a.key), fb = function_number(b.key);
    return fa || fb ? fa == fb : a.key == b.key;
}

Result<void> validate_global(const Accelerator& a) {
    if (a.ctrl || a.alt || a.super) return {};
    return std::unexpected(
        Error{Error::Kind::Accel, to_string(a) + ": add Ctrl, Alt or Super so it does not steal normal typing"});
}

std::string to_gtk(const Accelerator& a) {
    std::string out;
    if (a.ctrl) out += "<Control>";
    if (a.alt) out += "<Alt>";
    if (a.shift) out += "<Shift>";
    if (a.super) out += "<Super>";
    if (a.key == "SPACE") return out + "space";
    if (a.key.size() == 1) return out + ascii_lower(a.key[0]);
    // No key is named F01: a zero-padded function key is written the way GNOME knows it.
    if (auto n = function_number(a.key)) return out + "F" + std::to_string(*n);
    return out + a.key;
}

// Read as GTK reads it, since these texts come from GNOME's settings: no blank is skipped anywhere.
std::optional<Accelerator> from_gtk(std::string_view s) {
    std::string_view rest = s;
    Flags flags;
    while (rest.starts_with('<')) {
        auto close = rest.find('>');
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view name = rest.substr(1, close - 1);
        if (name.empty() || !set_modifier(flags, ascii_lower(name), true)) return std::nullopt;
        rest.remove_prefix(close + 1);
    }
    auto key = gtk_key(rest);
    if (!key) return std::nullopt;
    return make(std::move(*key), flags);
}

}  // namespace bl_platform::accel
