// tolvanctl: the console companion for scripting and troubleshooting. It works
// on the program's own data folder.

#include "app/ctl/command.h"
#include "app/utf8_args.h"

int main(int argc, char** argv)
{
    using namespace tolvan::ctl;
    Registry registry;
    add_config_commands(registry);
    add_stats_commands(registry);
    add_keys_commands(registry);
    add_speech_commands(registry);
    add_llm_commands(registry);
    add_text_commands(registry);
    add_engine_commands(registry);
    return registry.dispatch(tolvan::app::utf8_args(argc, argv));
}
