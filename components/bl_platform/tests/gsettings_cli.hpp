#pragma once
// The settings store as GNOME's own gsettings tool shows it, one process per operation with an argument list (no
// shell): the outside view against which the tests hold what the program writes and reads in process.
#include <string>
#include <string_view>
#include <vector>

#include "bl_platform/gnome.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace bl_platform::gnome {

class GsettingsCli : public Gsettings {
public:
    // The output, decoded as UTF-8 (bad bytes replaced) and trimmed; "gsettings <args>: <error output>" when the
    // tool fails, the system's error when it cannot start.
    Result<std::string> run(const std::vector<std::string>& args) {
        support::process::Options options;
        options.program = "gsettings";
        options.args = args;
        auto done = support::process::capture(options);
        if (!done) return std::unexpected(Error{Error::Kind::Gnome, done.error().message()});
        if (!done->exit.success()) {
            std::string joined;
            for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
            return std::unexpected(Error{Error::Kind::Gnome, "gsettings " + joined + ": " + decoded(done->err)});
        }
        return decoded(done->out);
    }

    Result<std::string> get(std::string_view schema, std::string_view key) override {
        return run({"get", std::string(schema), std::string(key)});
    }
    Result<void> set(std::string_view schema, std::string_view key, std::string_view value) override {
        return done(run({"set", std::string(schema), std::string(key), std::string(value)}));
    }
    Result<std::string> list_recursively(std::string_view schema) override {
        return run({"list-recursively", std::string(schema)});
    }
    Result<void> reset_recursively(std::string_view schema) override {
        return done(run({"reset-recursively", std::string(schema)}));
    }

private:
    static std::string decoded(std::string_view bytes) {
        return std::string(support::text::trim(support::utf8::repair(bytes)));
    }
    static Result<void> done(const Result<std::string>& ran) {
        if (!ran) return std::unexpected(ran.error());
        return {};
    }
};

}  // namespace bl_platform::gnome
