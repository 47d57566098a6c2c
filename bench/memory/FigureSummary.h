#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Each benchmark here measures a figure and, in the same repetition, the reference it is held
// against. Google Benchmark's table shows them as counters; this adds one plain line per
// benchmark at the end, medians over the repetitions, for reading and quoting.
class FigureSummary
{
public:
    // Figures for context (what it took before, say), named, printed after the ratio.
    using Asides = std::vector<std::pair<std::string, double>>;

    // One repetition's figure and reference, in seconds.
    static void add(const std::string &figure, double seconds, const std::string &reference, double referenceSeconds,
                    const Asides &asides = {})
    {
        auto entry = std::find_if(entries().begin(), entries().end(),
                                  [&](const Entry &known) { return known.figure == figure; });
        if (entry == entries().end())
            entry = entries().insert(entries().end(), {figure, reference, {}, {}, {}});
        entry->seconds.push_back(seconds);
        entry->referenceSeconds.push_back(referenceSeconds);
        for (const auto &[name, asideSeconds] : asides)
            entry->asides[name].push_back(asideSeconds);
    }

    static void print()
    {
        if (entries().empty())
            return;
        std::printf("\nfigure vs reference (median of each benchmark's repetitions)\n");
        for (Entry &entry : entries()) {
            const double seconds = median(entry.seconds);
            const double referenceSeconds = median(entry.referenceSeconds);
            std::string aside;
            for (const auto &[name, values] : entry.asides)
                aside += "  (" + name + ": " + duration(median(values)) + ")";
            std::printf("  %-44s %10s  vs  %-18s %10s  = %5.2fx  (%zu runs)%s\n", entry.figure.c_str(),
                        duration(seconds).c_str(), entry.reference.c_str(), duration(referenceSeconds).c_str(),
                        seconds / referenceSeconds, entry.seconds.size(), aside.c_str());
        }
    }

    // Runs the benchmarks, five repetitions each unless the command line says otherwise, then
    // prints the summary.
    static int run(int argc, char *argv[])
    {
        std::vector<char *> arguments(argv, argv + argc);
        static char repetitions[] = "--benchmark_repetitions=5";
        static char aggregates[] = "--benchmark_report_aggregates_only=true";
        // Ahead of the caller's own, which therefore win.
        arguments.insert(arguments.begin() + 1, {repetitions, aggregates});
        int count = int(arguments.size());
        benchmark::Initialize(&count, arguments.data());
        if (benchmark::ReportUnrecognizedArguments(count, arguments.data()))
            return 1;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        print();
        return 0;
    }

    static std::string duration(double seconds)
    {
        char text[32];
        if (seconds >= 1)
            std::snprintf(text, sizeof text, "%.2f s", seconds);
        else
            std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
        return text;
    }

private:
    struct Entry
    {
        std::string figure;
        std::string reference;
        std::vector<double> seconds;
        std::vector<double> referenceSeconds;
        std::map<std::string, std::vector<double>> asides;
    };

    static std::vector<Entry> &entries()
    {
        static std::vector<Entry> all;
        return all;
    }

    static double median(std::vector<double> values)
    {
        std::sort(values.begin(), values.end());
        const size_t middle = values.size() / 2;
        return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    }
};
