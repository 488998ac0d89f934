// The window and terminal-graphics libraries are loaded only by a monitor
// that uses them: a run that shows the board nowhere (and the usage text)
// starts without them.
#include "tests/e2e/rig.h"

namespace e2e {
namespace {

TEST(HostLibraries, ARunWithoutAMonitorLoadsNeitherSdlNorChafa) {
    Rig rig;
    rig.picture("PIC", 640, 8, 8);
    for (const auto& args : {std::vector<std::string>{"-w0", "PIC"}, std::vector<std::string>{}}) {
        SCOPED_TRACE(args.empty() ? "usage" : "a picture");
        // The dynamic loader lists every library it loads on standard error.
        Outcome r = rig.run(args, "", {{"LD_DEBUG", "files"}});
        EXPECT_EQ(r.status, args.empty() ? 1 : 0);
        ASSERT_NE(r.err.find("libc.so"), std::string::npos) << "no loader list:\n" << r.err;
        EXPECT_EQ(r.err.find("libSDL2"), std::string::npos);
        EXPECT_EQ(r.err.find("libchafa"), std::string::npos);
        EXPECT_EQ(r.err.find("libglib"), std::string::npos);
    }
}

} // namespace
} // namespace e2e
