#pragma once
// Opens URLs with the desktop's default handler for their scheme; the application installs it into the
// framework's opener seam.
#include <string_view>

#include "framework/plugins.hpp"
#include "support/outcome.hpp"

namespace brimlatch_lib::shell {

class UrlOpener final : public framework::plugins::Opener {
public:
    // Returns once the handler has been started; its error is GIO's own text.
    support::Outcome<void> open_url(std::string_view url) override;
};

}  // namespace brimlatch_lib::shell
