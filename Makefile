# make run: install what is missing, build, start the application.
# make test: install what is missing, build, run every suite (with the sanitizer builds).
BUILD ?= build
NPM_STAMP := node_modules/.installed
UI_STAMP := $(BUILD)/.ui-built
# What the interface build reads; tests under ui/ do not change it.
UI_INPUTS := $(shell find ui -type f ! -name '*.test.ts' ! -path 'ui/test/*') \
  vite.config.ts vite.shell.config.ts $(wildcard tools/*.ts) tsconfig.json package.json build.settings

.PHONY: all system-deps deps build ui core run test sanitize bench clean

all: build

# The Debian packages first: they check for Node before npm is ever called.
system-deps:
	@bash tools/install-deps.sh

$(NPM_STAMP): package.json package-lock.json | system-deps
	npm ci --no-audit --no-fund --loglevel=error
	@touch $@

deps: system-deps $(NPM_STAMP)

# Rebuilt only when an input changed (or an output was removed), so that a second make relinks
# nothing. The page goes to dist/, the script of the shell's script world to dist-shell/.
$(UI_STAMP): $(UI_INPUTS) $(NPM_STAMP) $(if $(and $(wildcard dist/index.html),$(wildcard dist-shell/bridge-world.js)),,FORCE) | system-deps
	npm run --silent build
	@mkdir -p $(BUILD) && touch $@

ui: $(UI_STAMP)

core: ui
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) --parallel

build: core

run: build
	./$(BUILD)/velmora-invoice

# The core library and its C++ tests again, under AddressSanitizer with UndefinedBehaviorSanitizer
# and under ThreadSanitizer, each in a folder of its own. Their tests start the dev host and the
# application of the normal build.
SANITIZERS := address thread
sanitize: build
	@for s in $(SANITIZERS); do \
	  cmake -S . -B $(BUILD)-$$s -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=$$s \
	    -DVELMORA_TOOLS_DIR=$(abspath $(BUILD)) >/dev/null && \
	  cmake --build $(BUILD)-$$s --parallel || exit 1; \
	done

test: build sanitize
	@bash tools/run-tests.sh $(BUILD) $(foreach s,$(SANITIZERS),$(BUILD)-$(s))

bench: build
	cmake --build $(BUILD) --parallel --target $$(cmake --build $(BUILD) --target help | sed -n 's/^\(bench_[a-z_0-9]*\):.*/\1/p')

clean:
	rm -rf $(BUILD) $(foreach s,$(SANITIZERS),$(BUILD)-$(s)) dist dist-shell

FORCE:
