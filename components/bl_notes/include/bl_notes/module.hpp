#pragma once
// The notes tables: the note rows with their version columns and the full-text index over title and body.
#include "bl_core/module.hpp"

namespace bl_notes {

class NotesModule final : public bl_core::Module {
public:
    std::string_view id() const override { return "notes"; }
    std::span<const bl_core::Migration> migrations() const override;
};

}  // namespace bl_notes
