#include "inspection/suricata_template.h"

namespace zyt::inspection {

// The one placeholder is replaced by the capture interface entries.
const std::string_view kSuricataTemplate = R"(%YAML 1.1
---
# Suricata configuration of the appliance.

vars:
  # The ruleset references the full standard set of groups: a group missing
  # here stops Suricata from starting.
  address-groups:
    HOME_NET: "[10.0.0.0/8,172.16.0.0/12,192.168.0.0/16]"
    EXTERNAL_NET: "!$HOME_NET"
    HTTP_SERVERS: "$HOME_NET"
    SMTP_SERVERS: "$HOME_NET"
    SQL_SERVERS: "$HOME_NET"
    DNS_SERVERS: "$HOME_NET"
    TELNET_SERVERS: "$HOME_NET"
    AIM_SERVERS: "$EXTERNAL_NET"
    DC_SERVERS: "$HOME_NET"
    DNP3_SERVER: "$HOME_NET"
    DNP3_CLIENT: "$HOME_NET"
    MODBUS_CLIENT: "$HOME_NET"
    MODBUS_SERVER: "$HOME_NET"
    ENIP_CLIENT: "$HOME_NET"
    ENIP_SERVER: "$HOME_NET"
  port-groups:
    HTTP_PORTS: "80"
    SHELLCODE_PORTS: "!80"
    ORACLE_PORTS: 1521
    SSH_PORTS: 22
    DNP3_PORTS: 20000
    MODBUS_PORTS: 502
    FILE_DATA_PORTS: "[$HTTP_PORTS,110,143]"
    FTP_PORTS: 21
    GENEVE_PORTS: 6081
    VXLAN_PORTS: 4789
    TEREDO_PORTS: 3544

app-layer:
  protocols:
    http:
      enabled: yes
      libhtp:
        # Without these limits only the first 4096 bytes of a download are
        # inspected.
        default-config:
          personality: IDS
          request-body-limit: 100kb
          response-body-limit: 100kb
          request-body-minimal-inspect-size: 32kb
          request-body-inspect-window: 4kb
          response-body-minimal-inspect-size: 40kb
          response-body-inspect-window: 16kb
          response-body-decompress-layer-limit: 2
          http-body-inline: auto
          swf-decompression:
            enabled: no
          double-decode-path: no
          double-decode-query: no
    # The ruleset's industrial-protocol signatures fail to load without these.
    modbus:
      enabled: yes
      detection-enabled: yes
      request-flood: 500
      detection-ports:
        dp: 502
      stream-depth: 0
    dnp3:
      enabled: yes
      detection-ports:
        dp: 20000
    enip:
      enabled: yes
      detection-ports:
        dp: 44818

stream:
  memcap: 64mb
  checksum-validation: no
  reassembly:
    memcap: 128mb
    depth: 1mb
    toserver-chunk-size: 2560
    toclient-chunk-size: 2560

default-log-dir: /var/log/suricata/

# A log file as well as the console, so that a start-up failure leaves a trace.
logging:
  default-log-level: info
  outputs:
    - console:
        enabled: yes
    - file:
        enabled: yes
        level: info
        filename: /var/log/suricata/suricata.log

# Keeps a ruleset of about 95,000 signatures within an appliance's memory.
detect:
  profile: low
  sgh-mpm-context: single

outputs:
  - eve-log:
      enabled: yes
      filetype: regular
      filename: eve.json
      types:
        - alert
        - drop
  - stats:
      enabled: yes
      filename: stats.log
      interval: 30
  - file-store:
      version: 2
      enabled: yes
      dir: /var/lib/suricata/files
      force-filestore: no
      stream-depth: 1mb
      write-fileinfo: yes
      max-open-files: 32

# Copies of the traffic in detection mode, one entry per data interface.
af-packet:
@AF_PACKET@
# Inline mode: the packet filter hands forward and input traffic over queue 0.
nfqueue:
  - queue-id: 0
    mode: accept
    fail-open: yes

default-rule-path: /var/lib/suricata/rules
rule-files:
  - suricata.rules
  - zyt-custom.rules
  - zyt-sni.rules
  - zyt-hash.rules

classification-file: /etc/suricata/classification.config
reference-config-file: /etc/suricata/reference.config

engine-analysis:
  rules-fast-pattern: no
  rules: no
)";

const std::string_view kSuricataTemplatePlaceholder = "@AF_PACKET@\n";

}  // namespace zyt::inspection
