// The bash completion script: asks the program itself for candidates through
// its hidden completion request command.
#include "cli/cli.h"

namespace vux::cli {

// Builds a bash function that reruns the program with the words before the cursor plus the current
// one, splits the output at its last colon into candidates and a numeric directive, and falls back
// to bash's default completion when no candidate matches and directive bit 4 is clear.
std::string BashCompletion(const Command& root) {
  std::string n = root.Name();
  std::string fn = "__" + n + "_complete";
  // Only the function name is rewritten: my-app gives __my_app_complete, while the last script
  // line still registers my-app itself.
  for (char& c : fn) {
    if (c == '-') c = '_';
  }
  return "# bash completion for " + n + "\n" + fn + "() {\n" +
         "    local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
         "    local -a args=(\"${COMP_WORDS[@]:1:COMP_CWORD-1}\")\n"
         "    local out directive\n"
         "    out=$(\"${COMP_WORDS[0]}\" __completeNoDesc \"${args[@]}\" \"$cur\" 2>/dev/null)\n"
         "    directive=${out##*:}\n"
         "    out=${out%:*}\n"
         "    COMPREPLY=()\n"
         "    local IFS=$'\\n'\n"
         "    local word\n"
         "    for word in $out; do\n"
         "        [[ -n $word && $word == \"$cur\"* ]] && COMPREPLY+=(\"$word\")\n"
         "    done\n"
         "    if [[ ${#COMPREPLY[@]} -eq 0 && $(( directive & 4 )) -eq 0 ]]; then\n"
         "        compopt -o default 2>/dev/null\n"
         "    fi\n"
         "    return 0\n"
         "}\n"
         "complete -o nosort -F " + fn + " " + n + "\n";
}

}  // namespace vux::cli
