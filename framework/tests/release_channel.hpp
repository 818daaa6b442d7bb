#pragma once
// A release channel on loopback for the updater's tests: two HTTPS servers (the primary endpoint and the fallback)
// with a certificate made here by openssl, minisign keys made here, and packages signed with them by minisign.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <httplib.h>

#include "framework/updater.hpp"
#include "support/codec.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/testing/serving.hpp"

namespace framework::testing {

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Runs a tool of the test to its end; anything but success throws with what it said.
inline std::string run_tool(std::string program, std::vector<std::string> args) {
    support::process::Options options;
    options.program = std::move(program);
    options.args = std::move(args);
    auto ran = support::process::capture(options);
    if (!ran) throw std::runtime_error(ran.error().message());
    if (!ran->exit.success()) throw std::runtime_error(options.program + " failed: " + ran->err + ran->out);
    return ran->out;
}

inline std::string base64_of(std::string_view text) {
    return support::codec::base64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A minisign key pair without a password.
struct SigningKey {
    std::filesystem::path secret;
    std::filesystem::path pub;

    SigningKey(const std::filesystem::path& dir, std::string_view name)
        : secret(dir / (std::string(name) + ".key")), pub(dir / (std::string(name) + ".pub")) {
        run_tool("minisign", {"-G", "-W", "-f", "-p", pub.string(), "-s", secret.string()});
    }

    // Base64 of the public key file, the form the updater is configured with.
    std::string public_key() const { return base64_of(read_text(pub)); }

    // Base64 of the .minisig file minisign writes for the file, prehashed unless legacy.
    std::string sign(const std::filesystem::path& file, std::string_view trusted_comment, bool legacy = false) const {
        const auto out = file.string() + ".minisig";
        std::vector<std::string> args{
            "-S", "-s", secret.string(), "-m", file.string(), "-x", out, "-t", std::string(trusted_comment)};
        if (legacy) args.push_back("-l");
        run_tool("minisign", std::move(args));
        return base64_of(read_text(out));
    }
};

// What one endpoint answers to GET /update.json.
struct Answer {
    Answer(int status = 200, std::string body = {}, std::function<void()> before = {})
        : status(status), body(std::move(body)), before(std::move(before)) {}
    int status;
    std::string body;
    std::function<void()> before;  // run before answering, outside the channel's lock
};

// How a package goes out: in pieces of `piece` bytes, with its length announced or chunked, and `pace` run after
// each piece with the bytes sent so far (a test may wait there until the client has taken it).
struct Package {
    std::string bytes;
    std::size_t piece = 65536;
    bool announce = true;
    std::function<void(std::size_t sent)> pace;
};

class ReleaseChannel {
public:
    support::TempDir dir;
    SigningKey key{dir.path(), "release"};

    ReleaseChannel() : cert_(make_cert(dir.path())) {
        for (auto& s : servers_) {
            s = std::make_unique<Server>(dir / "cert.pem", dir / "key.pem");
            s->server.Get("/update.json", [this, server = s.get()](const httplib::Request&, httplib::Response& res) {
                Answer a;
                {
                    std::lock_guard lock(mutex_);
                    a = server->answer;
                }
                if (a.before) a.before();
                res.status = a.status;
                if (!a.body.empty()) res.set_content(a.body, "application/json");
            });
            s->server.Get(R"(/pkg/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
                serve_package(req.matches[1], res);
            });
            // The way release hosts hand out a package: a redirect to where it is stored.
            s->server.Get("/moved", [](const httplib::Request& req, httplib::Response& res) {
                res.set_redirect(req.get_param_value("to"), 302);
            });
            s->serving.emplace(s->server);
        }
    }

    // 0: the primary endpoint, 1: the fallback.
    void answer(int endpoint, Answer a) {
        std::lock_guard lock(mutex_);
        servers_[endpoint]->answer = std::move(a);
    }
    // Serves the package at {url}/pkg/{name} of the primary server.
    std::string publish(std::string name, Package package) {
        std::lock_guard lock(mutex_);
        packages_[name] = std::move(package);
        return servers_[0]->serving->url("/pkg/" + name, "https");
    }
    // An address on the fallback server that redirects to `target`.
    std::string moved(std::string_view target) const {
        return servers_[1]->serving->url("/moved?to=" + httplib::detail::encode_query_param(std::string(target)),
                                         "https");
    }
    int downloads(const std::string& name) const {
        std::lock_guard lock(mutex_);
        auto it = downloads_.find(name);
        return it == downloads_.end() ? 0 : it->second;
    }

    std::string endpoint(int i) const { return servers_[i]->serving->url("/update.json", "https"); }

    UpdaterConfig config() const {
        UpdaterConfig c;
        c.current_version = "0.9.0";
        c.endpoints = {endpoint(0), endpoint(1)};
        c.public_key = key.public_key();
        c.ca_file = dir / "cert.pem";
        return c;
    }

    // A manifest offering `version` with one platform entry.
    static std::string manifest(std::string_view version, std::string_view platform, std::string_view url,
                                std::string_view signature, std::string_view extra = "") {
        return "{\"version\":\"" + std::string(version) + "\",\"notes\":\"What is new\"," + std::string(extra) +
               "\"platforms\":{\"" + std::string(platform) + "\":{\"url\":\"" + std::string(url) +
               "\",\"signature\":\"" + std::string(signature) + "\"}}}";
    }

private:
    struct Server {
        Server(const std::filesystem::path& cert, const std::filesystem::path& key)
            : server(cert.c_str(), key.c_str()) {}
        httplib::SSLServer server;
        std::optional<support::testing::Serving> serving;
        Answer answer{404, ""};
    };

    static bool make_cert(const std::filesystem::path& dir) {
        run_tool("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                             "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "2",
                             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
        return true;
    }

    void serve_package(const std::string& name, httplib::Response& res) {
        Package package;
        {
            std::lock_guard lock(mutex_);
            auto it = packages_.find(name);
            if (it == packages_.end()) {
                res.status = 404;
                return;
            }
            package = it->second;
            ++downloads_[name];
        }
        auto bytes = std::make_shared<Package>(std::move(package));
        auto provide = [bytes](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= bytes->bytes.size()) {
                sink.done();
                return true;
            }
            std::size_t n = std::min(bytes->piece, bytes->bytes.size() - offset);
            if (!sink.write(bytes->bytes.data() + offset, n)) return false;
            if (bytes->pace) bytes->pace(offset + n);
            return true;
        };
        if (bytes->announce) {
            res.set_content_provider(
                bytes->bytes.size(), "application/octet-stream",
                [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) { return provide(offset, sink); });
        } else {
            res.set_chunked_content_provider("application/octet-stream", provide);
        }
    }

    bool cert_;
    mutable std::mutex mutex_;
    std::unique_ptr<Server> servers_[2];
    std::map<std::string, Package> packages_;
    std::map<std::string, int> downloads_;
};

}  // namespace framework::testing
