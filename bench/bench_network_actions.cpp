// DOWNLOAD_TO_PATH of a large body and DART_HTTP_REQUEST of a small JSON document, both through
// the dispatcher, against bench/loopback_http_server.
//   bench_network_actions <download-url> <small-json-url> <download-target> [requests]
// Prints one "key value" line per figure.
#include "bridge/app_bridge.h"
#include "bridge/dispatcher.h"
#include "support/test_core.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

using namespace appshell;

namespace {

long statusKb(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::strlen(field)));
    return -1;
}

// Makes VmHWM start again from the current RSS.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Samples the kinds of resident memory from a thread of its own while a download runs.
class RssSampler {
public:
    RssSampler()
        : m_thread([this] {
              while (!m_stop) {
                  m_anon = std::max(m_anon.load(), statusKb("RssAnon:"));
                  m_file = std::max(m_file.load(), statusKb("RssFile:"));
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          })
    {
    }
    ~RssSampler() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    long anonKb() const { return m_anon; }
    long fileKb() const { return m_file; }

private:
    std::atomic<bool> m_stop {false};
    std::atomic<long> m_anon {0};
    std::atomic<long> m_file {0};
    std::thread m_thread;
};

struct Bench {
    Bench()
        : bridge(AppBridge::ScriptRunner {}, AppBridge::Callbacks {}),
          context(bridge, test::scratchRoot().handlerServices())
    {
        // BENCH_SLOW_PAGE_MS makes every progress event cost that long, as a busy page would: the
        // download must then slow down rather than pile data up in memory.
        static const int slowMs = qEnvironmentVariableIntValue("BENCH_SLOW_PAGE_MS");
        bridge.setPushTap([this](const Json&) {
            ++events;
            if (slowMs > 0)
                QThread::msleep(slowMs);
        });
    }
    AppBridge bridge;
    HandlerContext context;  // the bridge's own HTTP client, as in the shell
    long events = 0;
};

QCoro::Task<> runAll(Bench* bench, std::string bigUrl, std::string smallUrl, std::string target, int requests)
{
    // Calls are built outside the co_await expressions: g++ 12 rejects initializer lists there.
    const Json call = Json::array({{{"action", "DART_HTTP_REQUEST"}, {"url", smallUrl}, {"method", "GET"}}});
    const Json downloadCall =
        Json::array({{{"action", "DOWNLOAD_TO_PATH"},
                      {"payload", {{"url", bigUrl}, {"destPath", target}, {"progressAction", "BENCH_PROGRESS"}}}}});

    // Warm up the connection and the code paths.
    co_await dispatch(bench->context, call);

    QFile::remove(QString::fromStdString(target));
    const long rssBefore = statusKb("VmRSS:");
    const long anonBefore = statusKb("RssAnon:");
    const long fileBefore = statusKb("RssFile:");
    resetPeak();
    RssSampler sampler;
    QElapsedTimer timer;
    timer.start();
    const Json answer = co_await dispatch(bench->context, downloadCall);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const long peak = statusKb("VmHWM:");
    sampler.stop();
    if (answer.value("success", false) != true) {
        std::fprintf(stderr, "download failed: %s\n", answer.dump().c_str());
        QCoreApplication::exit(1);
        co_return;
    }
    const double bytes = answer["size"].get<double>();
    std::printf("download_bytes %.0f\n", bytes);
    std::printf("download_seconds %.3f\n", seconds);
    std::printf("download_MBps %.1f\n", bytes / seconds / 1e6);
    std::printf("download_progress_events %ld\n", bench->events);
    std::printf("download_rss_before_MB %.1f\n", double(rssBefore) / 1024.0);
    std::printf("download_peak_rss_growth_MB %.1f\n", double(peak - rssBefore) / 1024.0);
    std::printf("download_peak_anon_growth_MB %.1f\n", double(sampler.anonKb() - anonBefore) / 1024.0);
    std::printf("download_peak_file_mapped_growth_MB %.1f\n", double(sampler.fileKb() - fileBefore) / 1024.0);
    QFile::remove(QString::fromStdString(target));

    timer.restart();
    for (int i = 0; i < requests; ++i) {
        const Json reply = co_await dispatch(bench->context, call);
        if (reply.value("status", 0) != 200) {
            std::fprintf(stderr, "request failed: %s\n", reply.dump().c_str());
            QCoreApplication::exit(1);
            co_return;
        }
    }
    std::printf("small_json_sequential_requests_per_s %.0f\n", requests / (double(timer.nsecsElapsed()) / 1e9));

    // 16 in flight, as a page firing requests concurrently would.
    timer.restart();
    int done = 0;
    const int inFlight = 16;
    const int rounds = requests / inFlight;
    for (int r = 0; r < rounds; ++r) {
        std::vector<QCoro::Task<Json>> tasks;
        for (int i = 0; i < inFlight; ++i)
            tasks.push_back(dispatch(bench->context, call));
        for (auto& task : tasks) {
            co_await std::move(task);
            ++done;
        }
    }
    std::printf("small_json_16_in_flight_requests_per_s %.0f\n", done / (double(timer.nsecsElapsed()) / 1e9));
    std::fflush(stdout);
    QCoreApplication::exit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <download-url> <small-json-url> <download-target> [requests]\n", argv[0]);
        return 2;
    }
    Bench bench;
    auto task = runAll(&bench, argv[1], argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 3000);
    return app.exec();
}
