/*
 * Drives the auth commands through TestApp::call and checks both their answers and their effects
 * on the credentials file and the in-memory session. get_auth_state returns the four fields;
 * sign_out deletes the file and clears the session; set_auth writes the token and workspace with a
 * null name while memory keeps the current name. When the file cannot be written, set_auth returns
 * the system's error text and leaves the session untouched.
 */
#include "session/auth.h"
#include "test_app.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using nlohmann::json;

namespace {

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST(AuthCommands, StateAnswersInKeyOrderAndSignOutClearsEverything) {
    TestApp t;
    ASSERT_TRUE(auth::save_credentials_with_name("mv_tok", "ws1", "Demo User"));
    t.state.session.set(AuthInfo{"mv_tok", "ws1", "Demo User"});

    // dump() of an nlohmann::json object lists keys in sorted order, so the expected string is
    // alphabetical.
    EXPECT_EQ(t.call("get_auth_state")->value().dump(),
              R"({"authenticated":true,"name":"Demo User","token":"mv_tok","workspaceId":"ws1"})");

    EXPECT_EQ(t.call("sign_out")->value(), json(nullptr));
    EXPECT_FALSE(std::filesystem::exists(auth::credentials_file()));
    EXPECT_EQ(t.call("get_auth_state")->value().dump(),
              R"({"authenticated":false,"name":null,"token":null,"workspaceId":null})");
}

TEST(AuthCommands, SetAuthKeepsTheNameInMemoryButWritesNone) {
    TestApp t;
    t.state.session.set(AuthInfo{"mv_old", "ws_old", "Demo User"});

    EXPECT_EQ(t.call("set_auth", {{"token", "mv_new"}, {"workspaceId", "ws2"}})->value(),
              json(nullptr));

    EXPECT_EQ(t.call("get_auth_state")->value(), (json{{"authenticated", true},
                                                       {"name", "Demo User"},
                                                       {"token", "mv_new"},
                                                       {"workspaceId", "ws2"}}));
    // The file gets "name":null even though get_auth_state above still reports the old name from
    // memory.
    EXPECT_EQ(file_text(auth::credentials_file()),
              R"({"token":"mv_new","workspace_id":"ws2","name":null})");
}

TEST(AuthCommands, SetAuthThatCannotSaveFailsAndChangesNothing) {
    TestApp t;
    t.state.session.set(AuthInfo{"mv_old", "ws_old", "Demo User"});
    // The credentials folder's name is taken by a file, so no file can be written inside it.
    std::ofstream(t.data_home / "mavu-recorder") << "x";

    auto answer = t.call("set_auth", {{"token", "mv_new"}, {"workspaceId", "ws2"}});

    ASSERT_FALSE(answer->has_value());
    // The error is the system's text for ENOTDIR, caused by the file that sits where the folder
    // should be.
    EXPECT_EQ(answer->error(), "Not a directory");
    AuthInfo session = t.state.session.get();
    EXPECT_EQ(session.token, "mv_old");
    EXPECT_EQ(session.workspace_id, "ws_old");
    EXPECT_EQ(session.name, "Demo User");
}
