// A crowd: 1,000 copier connections and 500 setup-page requests at once while scans arrive.
// Connections over the copier limit are refused with a temporary reply, the page answers
// every request, every scan the service acknowledged is delivered, and once the crowd is
// gone the service answers as before.
#include <sys/resource.h>

#include <sstream>

#include "e2e/faults_fixture.h"

namespace ferrovane::testing {
namespace {

// 500 status requests and 20 scans at once. A scan refused for now (the copier port is
// full) is tried again, as a copier would; every acknowledged one is printed.
const char* const crowdScript = R"PY(
import threading, time, urllib.request, smtplib
lock = threading.Lock()
status_ok = [0]
def ask():
    try:
        with urllib.request.urlopen("http://127.0.0.1:2526/api/status", timeout=60) as r:
            if r.status == 200 and r.read().endswith(b"}\n"):
                with lock: status_ok[0] += 1
    except Exception as e:
        with lock: print("status failed:", e, flush=True)
def scan(i):
    marker = "crowd-scan-%02d" % i
    deadline = time.time() + 120
    while time.time() < deadline:
        try:
            with smtplib.SMTP("127.0.0.1", 25, timeout=60) as s:
                s.sendmail("copier@office.example", ["desk@contoso.example"],
                           "Subject: %s\r\n\r\n%s\r\n" % (marker, marker))
            with lock: print("acknowledged", marker, flush=True)
            return
        except Exception as e:
            time.sleep(0.2)
    with lock: print("never acknowledged", marker, flush=True)
threads = [threading.Thread(target=ask) for _ in range(500)] + [threading.Thread(target=scan, args=(i,)) for i in range(20)]
for t in threads: t.start()
for t in threads: t.join()
print("status ok", status_ok[0], flush=True)
)PY";

TEST_F(FaultsTest, ACrowdOfCopiersAndPageRequestsWhileScansArrive) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 4096 && files.rlim_max > files.rlim_cur) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    prepare();
    start();

    Child crowd({"/usr/bin/python3", "-c", crowdScript});
    std::vector<std::unique_ptr<SmtpClient>> copiers;
    for (int i = 0; i < 1000; i++) {
        copiers.push_back(std::make_unique<SmtpClient>("127.0.0.1", 25));
        ASSERT_TRUE(copiers.back()->ok()) << i << ": " << copiers.back()->error();
    }
    const std::string busy = "421 4.7.0 Too many connections, try again later\r\n";
    int greeted = 0, refused = 0;
    for (auto& c : copiers) {
        std::string r = c->reply();
        greeted += r == faultsGreeting;
        refused += r == busy;
    }
    EXPECT_EQ(greeted + refused, 1000);
    EXPECT_LE(greeted, 256);
    // The scans may hold a few of the places meanwhile.
    EXPECT_GE(greeted, 256 - 20);
    copiers.clear();

    Finished done = crowd.wait(300s);
    ASSERT_FALSE(done.timedOut);
    EXPECT_NE(done.out.find("status ok 500\n"), std::string::npos) << done.out << done.err;
    EXPECT_EQ(countOf(done.out, "never acknowledged"), 0u) << done.out;
    std::vector<std::string> acknowledged;
    std::istringstream lines(done.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("acknowledged ", 0) == 0) acknowledged.push_back(line.substr(13));
    }
    EXPECT_EQ(acknowledged.size(), 20u) << done.out;
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& marker : acknowledged) {
                if (delivered(marker) != 1) return false;
            }
            return filesIn("queue") == 0;
        },
        120s))
        << log();

    // The crowd is gone: a copier and the page are answered as before.
    EXPECT_EQ(scan(scanText("after-the-crowd-0c55")), queuedReply);
    EXPECT_NE(recentActivity().find("\"version\""), std::string::npos);
    EXPECT_TRUE(eventually([&] { return delivered("after-the-crowd-0c55") == 1; }, 60s)) << log();
}

}  // namespace
}  // namespace ferrovane::testing
