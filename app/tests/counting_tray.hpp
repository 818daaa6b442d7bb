#pragma once
// A tray that keeps what it was told and counts it, for the system monitor's change detection and its benchmark:
// how often an icon got a picture, a menu, texts, a title and a tooltip, and the last of each. Any thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/plugins.hpp"
#include "support/outcome.hpp"

namespace brimlatch_lib::testing {

// A menu as one line a test can compare: "id=text" per item, " [x]" / " [ ]" for a check item, " (off)" when
// disabled, a submenu in " >[...]", a separator "---", each followed by "|".
inline std::string render_menu(const std::vector<framework::plugins::MenuItem>& items) {
    std::string out;
    for (const auto& m : items) {
        if (m.separator) {
            out += "---|";
            continue;
        }
        out += m.id + "=" + m.text;
        if (m.checked) out += *m.checked ? " [x]" : " [ ]";
        if (!m.enabled) out += " (off)";
        if (!m.submenu.empty()) {
            auto inner = render_menu(m.submenu);
            inner.pop_back();
            out += " >[" + inner + "]";
        }
        out += "|";
    }
    return out;
}

class CountingTray final : public framework::plugins::Tray {
public:
    struct Counts {
        int added = 0, removed = 0, icons = 0, menus = 0, texts = 0, titles = 0, tooltips = 0;
        std::string title, tooltip;
        std::vector<framework::plugins::MenuItem> menu;
        std::map<std::string, std::string> texts_by_id;  // the last set_text of each id
        std::vector<std::uint8_t> picture;
        bool right_to_left = false;  // as last set
    };

    Counts counts() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->counts;
    }
    std::function<void(std::string)> handler() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->on_menu;
    }

    // What the tray says of a panel; a panel is there unless a test says otherwise.
    Host host_answer = Host::Present;
    Host host() const override { return host_answer; }
    void when_host_known(std::function<void(Host)> known) override { known(host_answer); }

    support::Outcome<std::shared_ptr<framework::plugins::TrayIcon>> add_icon(
        std::string id, std::function<void(std::string)> on_menu) override {
        std::lock_guard lock(shared_->mutex);
        if (icons_.contains(id)) return std::unexpected("tray icon " + id + " exists");
        ++shared_->counts.added;
        shared_->on_menu = std::move(on_menu);
        auto icon = std::make_shared<Icon>(shared_);
        icons_.emplace(std::move(id), icon);
        return icon;
    }
    std::shared_ptr<framework::plugins::TrayIcon> icon(std::string_view id) override {
        std::lock_guard lock(shared_->mutex);
        auto it = icons_.find(std::string(id));
        return it == icons_.end() ? nullptr : it->second;
    }
    support::Outcome<void> remove_icon(std::string_view id) override {
        std::lock_guard lock(shared_->mutex);
        if (!icons_.erase(std::string(id))) return std::unexpected("no tray icon");
        ++shared_->counts.removed;
        return {};
    }
    void set_right_to_left(bool right_to_left) override {
        std::lock_guard lock(shared_->mutex);
        shared_->counts.right_to_left = right_to_left;
    }

private:
    struct Shared {
        mutable std::mutex mutex;
        Counts counts;
        std::function<void(std::string)> on_menu;
    };

    class Icon final : public framework::plugins::TrayIcon {
    public:
        explicit Icon(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        support::Outcome<void> set_menu(std::vector<framework::plugins::MenuItem> items) override {
            return note([&](Counts& c) {
                ++c.menus;
                c.menu = std::move(items);
            });
        }
        support::Outcome<void> set_checked(std::string, bool) override { return {}; }
        support::Outcome<void> set_text(std::string id, std::string text) override {
            return note([&](Counts& c) {
                ++c.texts;
                c.texts_by_id[id] = std::move(text);
            });
        }
        support::OsResult<void> set_icon(int, int, std::vector<std::uint8_t> rgba) override {
            (void)note([&](Counts& c) {
                ++c.icons;
                c.picture = std::move(rgba);
            });
            return {};
        }
        support::Outcome<void> set_title(std::string title) override {
            return note([&](Counts& c) {
                ++c.titles;
                c.title = std::move(title);
            });
        }
        support::Outcome<void> set_tooltip(std::string tooltip) override {
            return note([&](Counts& c) {
                ++c.tooltips;
                c.tooltip = std::move(tooltip);
            });
        }
        support::Outcome<void> set_visible(bool) override { return {}; }

    private:
        template <class F>
        support::Outcome<void> note(F&& f) {
            std::lock_guard lock(shared_->mutex);
            f(shared_->counts);
            return {};
        }
        std::shared_ptr<Shared> shared_;
    };

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::map<std::string, std::shared_ptr<Icon>> icons_;  // guarded by shared_->mutex
};

}  // namespace brimlatch_lib::testing
