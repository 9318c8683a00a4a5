// Scripts for a window whose page is still loading reach that page, not the empty document
// before it. The stand-in service's studio page reports each upload result it is handed.
#include "fake_service.h"
#include "shell_harness.h"

#include <gtest/gtest.h>
#include <map>

using nlohmann::json;
namespace svc = fake_service;

namespace {

// The results the studio pages reported, in the order each reported them; a page of another
// content than the first one's (c1) names its own.
std::vector<std::string> results(svc::FakeService& service) {
    std::map<std::pair<std::string, int>, std::string> by_seq;
    for (const auto& r : service.requests(svc::PAGE_REPORT)) {
        json report = r.json();
        std::string event = report.value("event", "");
        std::string page = report.value("contentId", "");
        if (event == "upload-complete" || event == "upload-error")
            by_seq[{page, report.value("seq", 0)}] =
                event + ":" + report.value("id", "") + (page == "c1" ? "" : " in " + page);
    }
    std::vector<std::string> out;
    for (auto& [seq, result] : by_seq)
        out.push_back(std::move(result));
    return out;
}

} // namespace

TEST(PageLoads, ScriptsWaitForThePageBeingLoadedAndKeepTheirOrder) {
    svc::FakeService service;
    // The page is slow to come, as a remote page on a busy network is.
    svc::Reply slow;
    slow.status = 0; // the page itself, once the stall is over
    slow.stall = 1500ms;
    service.script(svc::STUDIO_PAGE, {slow});
    Harness h;
    int code = h.run([&](Harness& h) {
        WindowSpec studio;
        studio.label = "studio";
        studio.url = service.base_url() + "/dashboard/ws/content/c1";
        studio.remote = true;
        studio.title = "studio";
        studio.inner_size = std::pair{800.0, 600.0};
        ASSERT_TRUE(h.shell.build_window(studio).has_value());

        h.shell.eval_after_load("studio", "window.__onUploadComplete('first')");
        h.shell.eval_after_load("studio", "window.__onUploadError('second', 'text')");
        Harness::wait_until([&] { return results(service).size() == 2; }, "two results");
        EXPECT_EQ(results(service),
                  (std::vector<std::string>{"upload-complete:first", "upload-error:second"}));

        // With no load under way, a script runs at once.
        h.shell.eval_after_load("studio", "window.__onUploadComplete('third')");
        Harness::wait_until([&] { return results(service).size() == 3; }, "a third result");
        EXPECT_EQ(results(service).back(), "upload-complete:third");
        EXPECT_EQ(service.requests(svc::STUDIO_PAGE).size(), 1u);

        // A new page asked for: a script sent right after waits for it, though the page on
        // screen has long finished loading.
        service.script(svc::STUDIO_PAGE, {slow});
        h.shell.navigate("studio", service.base_url() + "/dashboard/ws/content/c2");
        h.shell.eval_after_load("studio", "window.__onUploadComplete('fourth')");
        Harness::wait_until([&] { return results(service).size() == 4; }, "a fourth result");
        EXPECT_EQ(results(service).back(), "upload-complete:fourth in c2");
    });
    EXPECT_EQ(code, 0);
}
