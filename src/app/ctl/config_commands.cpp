/*
 * Registers the commands that show or change the settings and the dictation statistics. Each one
 * is a handler plus a small test on its arguments: "config set" and "stats record" are marked as
 * changing data, so the dispatcher runs them under the program's lock, while the other forms only
 * print. The handlers check their arguments before they write, so a usage error leaves the files
 * as they were.
 */
#include "app/ctl/command.h"
#include "engine/stats.h"
#include "shell/config.h"
#include "shell/data_file.h"

#include <iostream>
#include <regex>

namespace tolvan::ctl {

void add_config_commands(Registry& registry)
{
    registry.add({"config", "[set KEY JSON]",
                  [](const Args& args) {
                      if (args.empty()) {
                          std::cout << config::_config_dir().string() << "\n"
                                    << config::format_config(config::load_config()) << "\n";
                          return EXIT_OK;
                      }
                      if (args.size() != 3 || args[0] != "set" || args[1].empty()) {
                          return usage("config", "[set KEY JSON]");
                      }
                      // The false turns exceptions off, so bad input comes back as a discarded
                      // value. The argument has to be JSON itself: true and 12 parse, but a bare
                      // word such as dark needs its own double quotes, which the shell must pass
                      // through.
                      auto value = config::Map::parse(args[2], nullptr, false);
                      if (value.is_discarded()) {
                          std::cerr << "tolvanctl: not a JSON value: " << args[2] << "\n";
                          return usage("config", "[set KEY JSON]");
                      }
                      // The stored settings are loaded first and one key is set on them before the
                      // save.
                      config::Settings settings = config::Settings::load();
                      if (!settings.set_and_save(args[1], std::move(value))) {
                          std::cerr << "tolvanctl: could not write " << config::config_path().string()
                                    << "\n";
                          return EXIT_FAILED;
                      }
                      return EXIT_OK;
                  },
                  [](const Args& args) { return !args.empty() && args[0] == "set"; }});
}

void add_stats_commands(Registry& registry)
{
    // Static, so the lambdas below can use it without a capture and it outlives this function,
    // which returns before they run.
    static const char* const kUsage = "[record TEXT SECONDS [DAY] | days N]";
    registry.add({"stats", kUsage,
                  [](const Args& args) {
                      if (args.empty()) {
                          std::cout << stats::summary().dump() << "\n";
                          return EXIT_OK;
                      }
                      if (args[0] == "record" && (args.size() == 3 || args.size() == 4)) {
                          double seconds = 0;
                          // Checked before record_dictation, so a malformed number changes
                          // nothing.
                          if (!parse_double(args[2], seconds)) {
                              return usage("stats", kUsage);
                          }
                          // The day is optional and defaults to today.
                          std::string day = args.size() == 4 ? args[3] : stats::today_key();
                          static const std::regex kDay(R"(\d{4}-\d{2}-\d{2})");
                          // regex_match has to cover the whole text, so 2026-1-5 or a date with a
                          // time after it is refused.
                          if (!std::regex_match(day, kDay)) {
                              std::cerr << "tolvanctl: DAY must look like 2026-12-20\n";
                              return usage("stats", kUsage);
                          }
                          std::cout << stats::record_dictation(args[1], seconds, day).dump() << "\n";
                          return EXIT_OK;
                      }
                      if (args[0] == "days" && args.size() == 2) {
                          long long n = 0;
                          // The range is checked while n is still a long long, so the cast to int
                          // below cannot lose digits.
                          if (!parse_int(args[1], n) || n < 1 || n > 3660) {
                              return usage("stats", kUsage);
                          }
                          const int count = static_cast<int>(n);
                          nlohmann::json out = nlohmann::json::array();
                          // last_days supplies the recorded days and last_n_days arranges them for
                          // the count days up to today's key.
                          for (auto& [day, words] :
                               stats::last_n_days(count, stats::today_key(), stats::last_days(count))) {
                              // out is an array, so the braces append a two-element array of day
                              // and words, not an object member.
                              out.push_back({day, words});
                          }
                          std::cout << out.dump() << "\n";
                          return EXIT_OK;
                      }
                      // Reached for an unknown first word and also for a known one with the wrong
                      // number of arguments.
                      return usage("stats", kUsage);
                  },
                  [](const Args& args) { return !args.empty() && args[0] == "record"; }});
}

} // namespace tolvan::ctl
