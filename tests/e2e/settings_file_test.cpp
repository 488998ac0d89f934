// The settings file as miravu and veldra take it: its settings applied
// under the environment's, and a bad line stopping both before anything
// runs, named by the file and its number.
#include "tests/e2e/rig.h"

namespace e2e {
namespace {

TEST(SettingsFile, MiravuAndVeldraTakeItUnderTheEnvironment) {
    Rig rig;
    rig.picture("PIC", 640, 400, 400);
    fs::create_directories(rig.config_home() / "miravu");
    const fs::path conf = rig.config_home() / "miravu/machine.conf";
    std::ofstream(conf) << "# no board in this machine\r\nVELDRA_BOARD=none\r\n";

    // The rig names its board in the environment: the file's none is not taken.
    Outcome r = rig.run({"-w0", "PIC"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = rig.run({"-w0", "PIC"}, "", {{"VELDRA_BOARD", ""}});
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.out.find(NO_BOARD), std::string::npos);

    std::ofstream(conf) << "PC98_EMS=4.0\nPC98_EMS=lots\n";
    const std::string message =
        conf.string() + ":2: PC98_EMS: bad value 'lots' (expected 4.0, 3.2 or none)\n";
    r = rig.run({"-w0", "PIC"});
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.out, "") << "the program did not start";
    EXPECT_EQ(r.err, message);
    int status = 0;
    rig.veldra({"status"}, &status);
    EXPECT_EQ(status, 125);
    EXPECT_EQ(read_file(rig.dir() / "veldra.err"), message);
}

} // namespace
} // namespace e2e
