#pragma once
// The clipboard history's tables: the entries, their trigram index and, from version 2, the picture columns.
#include "bl_core/module.hpp"

namespace bl_clipboard {

class ClipboardModule final : public bl_core::Module {
public:
    std::string_view id() const override { return "clipboard"; }
    std::span<const bl_core::Migration> migrations() const override;
};

}  // namespace bl_clipboard
