#pragma once
// Stand-ins for the package tools: apt-get and apt-cache answer from marker
// files in a control directory; dpkg-query runs for real except for the
// package "zyt-removed", which it reports removed but not purged.
#include <string>

#include "support/stand_ins.h"
#include "support/temp_root.h"

namespace zyt::test {

class AptTools {
 public:
  AptTools(StandIns& s, const TempRoot& root) : ctl_(root.dir() + "/ctl") {
    root.write("/ctl/.keep", "");
    s.addScript("apt-get", "ctl=" + shellQuote(ctl_) + R"(
for a; do last=$a; done
name=${last%%=*}
case "$1" in
  update)
    if [ -e "$ctl/update-fails" ]; then echo 'E: Failed to fetch mirror: no route'; exit 100; fi
    echo 'Reading package lists... Done'; exit 0 ;;
  install)
    case " $* " in *" --simulate "*)
      if [ -e "$ctl/sim-fails-$name" ]; then cat "$ctl/sim-fails-$name"; exit 100; fi
      echo "Inst $name"; exit 0 ;;
    esac
    if [ -e "$ctl/install-fails-$name" ]; then echo "E: install of $name broke"; exit 100; fi
    echo "Setting up $name"; exit 0 ;;
esac
exit 0
)");
    s.addScript("apt-cache", "ctl=" + shellQuote(ctl_) + R"(
for a; do last=$a; done
[ -e "$ctl/madison-$last" ] && cat "$ctl/madison-$last"
exit 0
)");
    s.addScript("dpkg-query", R"(
for a; do last=$a; done
if [ "$last" = zyt-removed ]; then printf 'rc \t1.0-1'; exit 0; fi
exec /usr/bin/dpkg-query "$@"
)");
    s.add("dpkg", "");
  }

  // The mirror offers `version` of `name`.
  void offer(const std::string& name, const std::string& version) const {
    write("madison-" + name,
          " " + name + " | " + version + " | http://deb.example bookworm/main amd64 Packages\n");
  }
  void failUpdate() const { write("update-fails", ""); }
  void mendUpdate() const { std::remove((ctl_ + "/update-fails").c_str()); }
  void failSimulate(const std::string& name, const std::string& out) const {
    write("sim-fails-" + name, out);
  }
  void failInstall(const std::string& name) const { write("install-fails-" + name, ""); }

 private:
  void write(const std::string& file, const std::string& content) const {
    FILE* f = std::fopen((ctl_ + "/" + file).c_str(), "w");
    std::fputs(content.c_str(), f);
    std::fclose(f);
  }
  std::string ctl_;
};

}  // namespace zyt::test
