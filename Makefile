# Top-level entry points. `make run` and `make test` are all a fresh Debian 12 machine needs.
# `make run` / `make build` install only what building and running need; `make test` and the
# benches add the test and bench tools.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# The compiler cache keys objects on paths relative to the source root, so a clone in
# another folder (as CI makes) reuses what any other clone of this tree compiled.
CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_BASEDIR

.PHONY: deps configure build run test bench bench-tls bench-history bench-ready bench-ws bench-send bench-perm bench-forum bench-update bench-upload fuzz-rtc bench-rtc bench-forum-thread bench-forum-agg clean

# What building and running need; make test, the benches, fuzz and asan (DEPS_SET=test)
# also install the test and bench tools (scripts/install-deps.sh).
DEPS_SET ?= build
test bench bench-% fuzz fuzz-rtc asan: DEPS_SET = test

deps:
	@BUILD_DIR=$(BUILD_DIR) bash scripts/install-deps.sh $(DEPS_SET)

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release; fi

# The server alone (build/qirova and what it embeds); the tests and benches are built by
# make test and the bench targets.
build: configure
	cmake --build $(BUILD_DIR) --target qirova -j $(JOBS)

run: build
	./$(BUILD_DIR)/qirova

# Every target: the server, the tests and what they start, the benches and the tools.
test: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	cmake --build $(BUILD_DIR) --target http_bare_server -j $(JOBS)
	bash bench/run.sh $(BUILD_DIR)

# Idle connections: Node's ws package (bench/ws_ref) against our gateway, SESSIONS held
# each, server pinned to 1, 4 and 8 CPUs (WS_CASES); each case ends in "ratio <x>".
bench-ws: configure
	cmake --build $(BUILD_DIR) --target ws_load -j $(JOBS)
	bash bench/ws_mem.sh $(BUILD_DIR) $(or $(SESSIONS),10000)

# SENDERS sessions send RATE messages/s in total into one channel with RECEIVERS subscribers.
# SERVER_CPUS / CLIENT_CPUS (e.g. 0-3 / 4-7) pin the server and the client process apart.
bench-tls: build
	bash bench/tls.sh $(BUILD_DIR)

# New TLS connections on freshly started servers beside nginx (bench/tls_fresh.sh): ROUNDS (10)
# new server processes, each SECONDS_EACH (10) of full handshakes from PROCS (4) clients,
# interleaved with nginx on the same certificate; rates, ratios, CPU per handshake.
.PHONY: bench-tls-fresh
bench-tls-fresh: build
	bash bench/tls_fresh.sh $(BUILD_DIR)

# First one run over plain ws and one over wss (bench/send_wss.sh: the wss/plain ratio of the
# server's CPU per delivery). Then PAIRS paired runs at PAIR_RATE against ws_send_load_nomon (monitor recording returns at once),
# first with no monitor open, then with one subscriber (bench/send_pairs.sh).
# On 8 or more CPUs the server runs on CPUs 0-3 and the load tool on 4-7 (SERVER_CPUS, CLIENT_CPUS).
SEND_PIN := $(shell [ $$(nproc) -ge 8 ] && echo "SERVER_CPUS=$(or $(SERVER_CPUS),0-3) CLIENT_CPUS=$(or $(CLIENT_CPUS),4-7)")
bench-send: configure
	cmake --build $(BUILD_DIR) --target ws_send_load ws_send_load_nomon -j $(JOBS)
	env $(SEND_PIN) bash bench/send_wss.sh $(BUILD_DIR) $(or $(SENDERS),10) $(or $(RECEIVERS),1000) $(or $(RATE),1000) $(or $(SECONDS),10)
	env $(SEND_PIN) bash bench/send_pairs.sh $(BUILD_DIR) $(or $(PAIRS),3) $(or $(SENDERS),10) $(or $(RECEIVERS),1000) $(or $(PAIR_RATE),500) $(or $(SECONDS),10)

# Permission resolution (uncached, cached Has), the grant list, a grant pushed to MEMBERS sessions.
bench-perm: configure
	cmake --build $(BUILD_DIR) --target perm_resolve_bench perm_load qirova -j $(JOBS)
	./$(BUILD_DIR)/server/perm/perm_resolve_bench
	./$(BUILD_DIR)/bench/perm_load $(or $(MEMBERS),1000)

# Forum post list over loopback HTTP (100,000 posts) and the posting limiter's check cost.
# One 1,000,000-message conversation: page latency over loopback HTTP and the query plans.
bench-history: configure
	cmake --build $(BUILD_DIR) --target qirova history_bench -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova ./$(BUILD_DIR)/server/chat/history_bench

# READY over a long unread history written with sqlite3 while the server was stopped (six channels
# of SMALL messages and one of BIG): one member's READY in a row and 300 sessions at once, on a copy
# nobody read and one everybody read, and the counts READY carried. SPREAD=10: instead, 300 sessions
# reconnecting over 10 s right after the start (make bench-ready SMALL=6000 BIG=4000 SPREAD=10).
bench-ready: configure
	cmake --build $(BUILD_DIR) --target qirova ready_crowd -j $(JOBS)
	bash bench/ready_history.sh $(BUILD_DIR) $(or $(SMALL),7000) $(or $(BIG),1000000) $(SPREAD)

bench-forum: configure
	cmake --build $(BUILD_DIR) --target qirova forum_bench -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova ./$(BUILD_DIR)/server/forum/forum_bench

# A 256 MiB signed release from a loopback HTTPS fake: end to end, SHA-256 alone, RSS growth.
bench-update: configure
	cmake --build $(BUILD_DIR) --target update_bench -j $(JOBS)
	./$(BUILD_DIR)/bench/update_bench

# The DB writer from 8 producers beside a plain one-thread SQLite loop at the same batch sizes.
.PHONY: bench-writer
bench-writer: configure
	cmake --build $(BUILD_DIR) --target worker_bench -j $(JOBS)
	taskset -c $(or $(CPUS),2-7) ./$(BUILD_DIR)/server/worker/worker_bench

# Monitor::Record from 1 to 8 threads, with and without a subscriber (ns per call).
.PHONY: bench-monitor
bench-monitor: configure
	cmake --build $(BUILD_DIR) --target ws_monitor_bench -j $(JOBS)
	./$(BUILD_DIR)/server/ws/ws_monitor_bench

# The audit list over 1,000,000 rows: unfiltered, by action, without "system"; p50/p99 and plans.
.PHONY: bench-audit
bench-audit: configure
	cmake --build $(BUILD_DIR) --target qirova audit_bench -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova ./$(BUILD_DIR)/bench/audit_bench $(or $(ROWS),1000000)

# The statistics board over 1,000,000 messages: p50/p99 of 200 requests and each count's time.
.PHONY: bench-hub
bench-hub: configure
	cmake --build $(BUILD_DIR) --target qirova hub_bench -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova ./$(BUILD_DIR)/bench/hub_bench

.PHONY: bench-monument
bench-monument: configure
	cmake --build $(BUILD_DIR) --target qirova monument_bench -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova ./$(BUILD_DIR)/bench/monument_bench

# Uploads of 64 MiB and 1 GiB over loopback: MB/s and the server's peak RSS growth.
bench-upload: configure
	cmake --build $(BUILD_DIR) --target upload_load qirova -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova ./$(BUILD_DIR)/bench/upload_load

# Paced uploads (128 B every 2 s) beside a probe of /health, the channel list and a gateway
# session: refusals, completions, 408s and the probe's worst latency. Run by hand.
# UPLOADS (300) from ADDRESSES (1) addresses, BODY (8192) bytes each, of ACCOUNTS (1) members
# round-robin; H2=1: over TLS as CONNECTIONS (4) HTTP/2 connections x STREAMS (80) streams.
.PHONY: bench-upload-crowd
bench-upload-crowd: configure
	cmake --build $(BUILD_DIR) --target upload_crowd qirova -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova ACCOUNTS=$(or $(ACCOUNTS),1) H2=$(or $(H2),0) \
	  CONNECTIONS=$(or $(CONNECTIONS),4) STREAMS=$(or $(STREAMS),80) \
	  ./$(BUILD_DIR)/bench/upload_crowd $(or $(UPLOADS),300) $(or $(ADDRESSES),1) $(or $(BODY),8192)

# Backup of a 1 GiB database and 1 GiB of uploads: copy time, archive MB/s, peak RSS, send->ack meanwhile.
.PHONY: bench-backup
bench-backup: configure
	cmake --build $(BUILD_DIR) --target backup_bench qirova -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova ./$(BUILD_DIR)/bench/backup_bench

# The web terminal: keystroke-to-echo round trip, cat of 100 MiB, RSS per open session.
.PHONY: bench-terminal
bench-terminal: configure
	cmake --build $(BUILD_DIR) --target terminal_bench qirova -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova ./$(BUILD_DIR)/bench/terminal_bench

# The app catalogue with a 200-file / 45 MiB app: reload time and list latency during reloads.
.PHONY: bench-app-catalogue
bench-app-catalogue: configure
	cmake --build $(BUILD_DIR) --target app_catalogue_bench qirova -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova ./$(BUILD_DIR)/bench/app_catalogue_bench $(or $(RELOADS),20) $(or $(READERS),4)

# App rooms: 50 players in one room at RATE messages/s in (doubling to saturation), and the room task alone.
.PHONY: bench-app-rooms
bench-app-rooms: configure
	cmake --build $(BUILD_DIR) --target app_rooms_bench qirova -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova ./$(BUILD_DIR)/bench/app_rooms_bench $(or $(RATE),500) $(or $(SECONDS),5)

# App storage: sets/s answered on a 4 MiB store (SETS, WINDOW in flight) and the 5 MiB write-back.
.PHONY: bench-app-storage
bench-app-storage: configure
	cmake --build $(BUILD_DIR) --target app_storage_bench qirova -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova ./$(BUILD_DIR)/bench/app_storage_bench $(or $(SETS),40000) $(or $(WINDOW),128)

# Archive intake: a 10 MiB app archive of 200 entries (~45 MiB unpacked): time, MB/s, RSS growth.
.PHONY: bench-hub-icon
bench-hub-icon: configure
	cmake --build $(BUILD_DIR) --target hub_icon_bench -j $(JOBS)
	./$(BUILD_DIR)/bench/hub_icon_bench $(or $(RUNS),3)

.PHONY: bench-settings
bench-settings: configure
	cmake --build $(BUILD_DIR) --target qirova settings_load -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova ./$(BUILD_DIR)/bench/settings_load $(or $(MEMBERS),1000)

.PHONY: bench-archive
bench-archive: configure
	cmake --build $(BUILD_DIR) --target archive_bench qirova -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova ./$(BUILD_DIR)/bench/archive_bench $(or $(RUNS),5)

# Page serving: GET of a 4 KiB page file, server on SERVER_CPUS (default 0-1), external and with a ticket.
.PHONY: bench-pages
bench-pages: configure
	cmake --build $(BUILD_DIR) --target pages_bench qirova -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova ./$(BUILD_DIR)/bench/pages_bench $(or $(CONNS),32) $(or $(SECONDS),5)

# Forwarding with SRTP beside a bare relay (AES-GCM per viewer, sendmmsg), one paced stream,
# interleaved pairs: 1 viewer x 160 bytes and 4 x 1,100; each case ends in "ratio <ours/bare>".
# RELAY_CPU (1), GEN_CPU (2), SINK_CPU (3), PAIRS (3), SECONDS (3), RATE_AUDIO, RATE_VIDEO.
bench-rtc: configure
	cmake --build $(BUILD_DIR) --target rtc_relay_bench -j $(JOBS)
	./$(BUILD_DIR)/server/rtc/rtc_relay_bench

# Thumbnails and previews of a 4000x3000 JPEG: images/s, p99 and peak RSS, 1 and 8 callers.
.PHONY: bench-images
bench-images: configure
	cmake --build $(BUILD_DIR) --target media_images_bench -j $(JOBS)
	./$(BUILD_DIR)/server/media/media_images_bench

# PNG and GIF thumbnails against libvips (libvips-dev) on the same files; ROUNDS per case.
.PHONY: bench-thumbs
bench-thumbs: configure
	cmake --build $(BUILD_DIR) --target media_thumbs_bench -j $(JOBS)
	./$(BUILD_DIR)/server/media/media_thumbs_bench $(or $(ROUNDS),7)

.PHONY: bench-derivatives
bench-derivatives: configure
	cmake --build $(BUILD_DIR) --target media_derivatives_bench -j $(JOBS)
	./$(BUILD_DIR)/server/media/media_derivatives_bench

# The media parsers under libFuzzer, FUZZ_SECONDS each (default 600).
fuzz-rtc: deps
	bash scripts/fuzz-rtc.sh

# Every fuzz entry point under libFuzzer with ASan/UBSan (build-fuzz), FUZZ_SECONDS each
# (default 60), FUZZ_JOBS at a time (default 2); FUZZ_TARGETS picks some by name.
.PHONY: fuzz
fuzz: deps
	bash scripts/fuzz.sh

# The whole suite, browser tests included, built with ASan and UBSan in build-asan; any
# sanitizer report fails it. Not part of CI (it takes far longer than make test).
.PHONY: asan
asan: deps
	JOBS=$(JOBS) bash scripts/asan.sh

# One post with 5,000 replies over 20 levels in a channel of 500,000 messages: the thread read and a moderator delete.
bench-forum-thread: configure
	cmake --build $(BUILD_DIR) --target qirova forum_bench -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova ./$(BUILD_DIR)/server/forum/forum_bench thread

# Channel reorder of CHANNELS channels and a 200-group list push, SESSIONS sessions connected.
.PHONY: bench-reorder
bench-reorder: configure
	cmake --build $(BUILD_DIR) --target reorder_load qirova -j $(JOBS)
	./$(BUILD_DIR)/bench/reorder_load $(or $(CHANNELS),1000) $(or $(SESSIONS),1000)

# READY of a user in 50 bound user groups, and a member added to a group bound to 100 private channels.
.PHONY: bench-groups
bench-groups: configure
	cmake --build $(BUILD_DIR) --target groups_load qirova -j $(JOBS)
	./$(BUILD_DIR)/bench/groups_load $(or $(SESSIONS),1000)

# 20,000 posts with 200,000 replies: the reply recount and one date's aggregation; the statistics route.
bench-forum-agg: configure
	cmake --build $(BUILD_DIR) --target qirova forum_bench -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova ./$(BUILD_DIR)/server/forum/forum_bench agg

# Removing an account with 20,000 read markers and memberships and 5,000 sticker favourites
# and usages while 10 sessions send: the removal transaction's hold and send->ack p99.
.PHONY: bench-user-removal
bench-user-removal: configure
	cmake --build $(BUILD_DIR) --target qirova user_removal_load -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova ./$(BUILD_DIR)/bench/user_removal_load $(or $(ROWS),20000)

# The assistant's usage routes over 1,000,000 turns: turn pages (p99), the summary, a 10,000-row export.
.PHONY: bench-ai-usage
bench-ai-usage: configure
	cmake --build $(BUILD_DIR) --target qirova ai_usage_bench -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova ./$(BUILD_DIR)/bench/ai_usage_bench $(or $(ROWS),1000000)

clean:
	rm -rf $(BUILD_DIR)

# Link previews: the page parser on 1 MiB pages (ordinary, nested) and a fetch from a loopback page.
.PHONY: bench-preview
bench-preview: configure
	cmake --build $(BUILD_DIR) --target link_preview_bench -j $(JOBS)
	./$(BUILD_DIR)/server/utils/link_preview_bench

# Banned words: one check of 10,000 bytes against 500 entries, ordinary text and a near miss.
.PHONY: bench-banned-words
bench-banned-words: configure
	cmake --build $(BUILD_DIR) --target banned_words_bench -j $(JOBS)
	./$(BUILD_DIR)/server/utils/banned_words_bench

# ChannelData through the built-in TURN relay to a media-port stand-in on loopback.
.PHONY: bench-turn
bench-turn: configure
	cmake --build $(BUILD_DIR) --target turn_relay_bench -j $(JOBS)
	./$(BUILD_DIR)/server/turn/turn_relay_bench

# h2load on /api/ping over TLS: HTTP/2 and HTTP/1.1, server pinned to 2 cores.
.PHONY: bench-h2
bench-h2: build
	bash bench/h2.sh $(BUILD_DIR)

.PHONY: bench-stickers
bench-stickers: configure
	cmake --build $(BUILD_DIR) --target qirova sticker_bench -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova ./$(BUILD_DIR)/bench/sticker_bench

.PHONY: bench-badges
bench-badges: configure
	cmake --build $(BUILD_DIR) --target qirova badge_bench -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova ./$(BUILD_DIR)/bench/badge_bench

.PHONY: bench-packs
bench-packs: configure
	cmake --build $(BUILD_DIR) --target qirova packs_bench -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova ./$(BUILD_DIR)/bench/packs_bench

# The assistant's loop in process against a fake provider: step overhead p50/p99 and memory per held turn.
.PHONY: bench-ai
bench-ai: configure
	cmake --build $(BUILD_DIR) --target ai_agent_bench -j $(JOBS)
	./$(BUILD_DIR)/server/ai/ai_agent_bench $(or $(STEPS),1000)
# The server-log viewer over a 50 MiB log, the statistics route with 10,000 upload files, the metrics route.
.PHONY: bench-logs
bench-logs: configure
	cmake --build $(BUILD_DIR) --target qirova logs_bench -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova ./$(BUILD_DIR)/bench/logs_bench

# Voice rooms: join latency over 50 joins, server RSS with 200 audio-only participants in 20 rooms.
.PHONY: bench-voice
bench-voice: configure
	cmake --build $(BUILD_DIR) --target qirova voice_load -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova ./$(BUILD_DIR)/bench/voice_load $(or $(JOINS),50) $(or $(PARTICIPANTS),200) $(or $(ROOMS),20) $(or $(SECONDS),10)

# The reference for make bench: Debian's nginx answering a fixed 200, same cores and wrk run.
.PHONY: bench-ref
bench-ref:
	bash bench/ref_nginx.sh

# Downloads beside nginx in one run: the same file (SIZE_MIB, 512) uploaded to ours and copied
# to nginx (sendfile on), plain HTTP/1.1, HTTPS over HTTP/1.1 and HTTPS over HTTP/2 (nginx
# `listen ... ssl http2`) with one self-signed certificate, PAIRS interleaved pairs (CASES
# picks among plain,h1,h2); servers on SERVER_CPUS (0-1), the client on CLIENT_CPUS (2-5).
# Each case ends in "cpu ratio" (ours ÷ nginx's CPU per byte) and "ratio" (our speed ÷ nginx's).
# Then "small": a SMALL_KIB (16) stored file by wrk (WRK_CONNECTIONS 64), CPU per request beside
# nginx's, and "idle": IDLE (2000) kept-alive connections, plain and HTTPS/1.1, one request each,
# RSS per connection beside nginx's ("memory ratio").
# Uploads beside nginx in one run: SIZE_MIB (512) posted to our upload route as a form and
# PUT to nginx's DAV module, plain HTTP/1.1, HTTPS over HTTP/1.1 and HTTPS over HTTP/2 with
# our server's certificate (CASES as above), PAIRS interleaved pairs, servers on SERVER_CPUS
# (0-1), the client on CLIENT_CPUS (2-5); each case ends in "cpu ratio" and "ratio".
.PHONY: bench-ref-uploads
bench-ref-uploads: configure
	cmake --build $(BUILD_DIR) --target qirova uploads_ref -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova ./$(BUILD_DIR)/bench/uploads_ref

.PHONY: bench-ref-files
bench-ref-files: configure
	cmake --build $(BUILD_DIR) --target qirova files_ref -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova ./$(BUILD_DIR)/bench/files_ref

# Slow readers of files over TLS: READERS (1000) HTTP/1.1 and HTTP/2 connections reading a
# 2 MiB upload 32 bytes at a time for SECONDS (10), and readers of a 228-byte file; the
# server's RSS idle, at its peak and 10 s after they closed.
.PHONY: bench-slow-readers
bench-slow-readers: configure
	cmake --build $(BUILD_DIR) --target slow_readers qirova -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova ./$(BUILD_DIR)/bench/slow_readers $(or $(READERS),1000) $(or $(SECONDS),10)

# Storms of gateway sessions (server/ws/storm_memory_test.cpp at full size): SESSIONS (300) TLS
# sessions open at once, each SUBSCRIBEs to 3 channels, then all close, ROUNDS (5) times; the
# server's RSS idle, right after each storm and 30 s after it.
.PHONY: bench-storm
bench-storm: configure
	cmake --build $(BUILD_DIR) --target ws_storm_memory_test qirova -j $(JOBS)
	QIRO_STORM_SESSIONS=$(or $(SESSIONS),300) QIRO_STORM_ROUNDS=$(or $(ROUNDS),5) QIRO_STORM_HOLD_S=30 \
	  ./$(BUILD_DIR)/server/ws/ws_storm_memory_test

# Mixed use over a poor link (bench/poor_link.py through bench/delay_proxy.py, 40 +/- 10 ms each
# way): SESSIONS (150) gateway sessions, uploads and their downloads, backups, for SECONDS (180);
# the server's RSS every 10 s and after the load. HEAPTRACK=1 keeps a heap profile.
.PHONY: bench-poor-link
bench-poor-link: configure
	cmake --build $(BUILD_DIR) --target qirova -j $(JOBS)
	python3 bench/poor_link.py $(BUILD_DIR)/qirova $(or $(SECONDS),180) $(or $(SESSIONS),150)

# A crowd of slow readers (bench/slow_readers.cpp): READERS (1000) TLS readers of the 2 MiB
# upload from each of ADDRESSES (4) addresses (127.0.0.2, …) for SECONDS (10) while another
# client fetches a 10 KiB upload 20 times; ends in "small answered 200 in N of 20", the RSS
# idle, at its peak and 10 s after, and the addresses the server's refusal WARNs name. Then
# the machine's TCP memory (idle, peak, share of tcp_mem[2]) and a FAST_MIB (512; 0: none)
# HTTPS download from 127.0.0.254 alone and while the crowd reads ("fast download ratio").
# The issue's case: make bench-file-crowd READERS=500 ADDRESSES=8.
.PHONY: bench-file-crowd
bench-file-crowd: configure
	cmake --build $(BUILD_DIR) --target slow_readers qirova -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova FAST_MIB=$(or $(FAST_MIB),512) \
	  ./$(BUILD_DIR)/bench/slow_readers $(or $(READERS),1000) $(or $(SECONDS),10) $(or $(ADDRESSES),4)

# A crowd of TLS handshakes that never finish (bench/handshake_crowd.cpp): ADDRESSES (256)
# loopback addresses × PER_ADDRESS (30) ClientHellos, then silence, while a prober from another
# address asks /health, a signed-in GET and a gateway session to READY every 200 ms; the
# server's RSS, the prober's worst latencies and the server's WARNs about dropped handshakes.
.PHONY: bench-handshake-crowd
bench-handshake-crowd: configure
	cmake --build $(BUILD_DIR) --target handshake_crowd qirova -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova ./$(BUILD_DIR)/bench/handshake_crowd $(or $(ADDRESSES),256) $(or $(PER_ADDRESS),30)

# Slow TLS clients beside a crowd of bare TCP connects (bench/slow_handshakes.cpp, bench/crowd_v4_v6.sh): RATE
# (4000) connects a second for SECONDS (20), each closed after 2 s, from many IPv4 loopback
# addresses and then from one IPv6 /64 in a network namespace; of 50 handshakes with the
# ClientHello 300 ms (then 100 ms) after the connect, and of six clients behind one address, how
# many completed; a client with no delay's answer times; the server's peak RSS.
.PHONY: bench-slow-handshakes
bench-slow-handshakes: configure
	cmake --build $(BUILD_DIR) --target slow_handshakes qirova -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova bench/crowd_v4_v6.sh ./$(BUILD_DIR)/bench/slow_handshakes fd00:1::/64 $(or $(RATE),4000) $(or $(SECONDS),20)

# The per-address caps of the TLS listener at full size (bench/client_shares.cpp): 40 users of
# one /24 at once under MAX_UNFINISHED_PER_IP=8, then 40 of one address; 1,300 keep-alive
# connections of 250 addresses of one /24, 1,100 of one address (503 past its share), and a
# client beside 1,100 dripping connections of its neighbour; the records of the refusals.
.PHONY: bench-client-shares
bench-client-shares: configure
	cmake --build $(BUILD_DIR) --target client_shares qirova -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova ./$(BUILD_DIR)/bench/client_shares

# An office (40 users of one /24, a connection each 0.2 s) and 20 late ClientHellos beside a
# crowd of RATE (2000) stalled handshakes a second for SECONDS (40), each from another /24, then
# in IPv6 (one /64 beside a /48) in a network namespace (bench/office_crowd.cpp, bench/crowd_v4_v6.sh).
.PHONY: bench-office-crowd
bench-office-crowd: configure
	cmake --build $(BUILD_DIR) --target office_crowd qirova -j $(JOBS)
	QIROVA_BIN=$(abspath $(BUILD_DIR))/qirova bench/crowd_v4_v6.sh ./$(BUILD_DIR)/bench/office_crowd fd00:1::/48 $(or $(RATE),2000) $(or $(SECONDS),40)

# Cold start to the first answered /health, ours beside nginx's first answer, RUNS (20)
# interleaved starts each; ends in "ratio <ours/nginx>" (medians).
.PHONY: bench-cold-start
bench-cold-start: configure
	cmake --build $(BUILD_DIR) --target qirova -j $(JOBS)
	bash bench/cold_start.sh $(BUILD_DIR) $(or $(RUNS),20)
