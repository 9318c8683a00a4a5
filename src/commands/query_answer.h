// How a query command hands its value to the page: the value as JSON, or the query's error text
// unchanged.
#pragma once

#include "page_bridge/dispatcher.h"

namespace commands {

template <class T> CommandResult query_answer(std::expected<T, std::string> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return nlohmann::json(*result);
}

} // namespace commands
