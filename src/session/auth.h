// Session and sign-in: who is signed in, kept across runs, and the flow that signs a user in.
//
// The credentials file: the signed-in session kept across runs.
#pragma once

#include "config.h"
#include "state.h"
#include "types.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace auth {

// "credentials.json" in the "mavu-recorder" folder of the user's data folder (the temp folder
// without a home). Creates the folder when missing; a failure to create it is ignored.
std::filesystem::path credentials_file();

// The stored record; nothing when there is no file; an error when it cannot be read or is not
// a valid record.
std::expected<std::optional<StoredCredentials>, std::string> load_credentials();

// Writes the record (compact JSON, members token, workspace_id, name), readable and writable
// by the owner only. The old file stays intact until the new one is complete.
std::expected<void, std::string> save_credentials_with_name(const std::string& token,
                                                            const std::string& workspace_id,
                                                            const std::optional<std::string>& name);

// Deletes the file; errors are ignored.
void clear_credentials();

// Start-up: fills the session from the stored record, or deletes a record whose token
// predates the API tokens.
void restore_session(state::AppState& state, const Config& config);

} // namespace auth
