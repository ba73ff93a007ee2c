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
	@bash tools/build-tree.sh $(BUILD)

build: core

run: build
	./$(BUILD)/velmora-invoice

# The core library, its C++ tests and the executables they start again, under AddressSanitizer
# with UndefinedBehaviorSanitizer and under ThreadSanitizer, each in a folder of its own.
SANITIZERS := address thread
sanitize: ui
	@for s in $(SANITIZERS); do bash tools/build-tree.sh $(BUILD)-$$s $$s || exit 1; done

# The C++ builds run inside the test run, beside the suites that need none of them.
test: deps ui
	@bash tools/run-tests.sh $(BUILD) $(SANITIZERS)

bench: build
	cmake --build $(BUILD) --parallel --target $$(cmake --build $(BUILD) --target help | sed -n 's/^\(bench_[a-z_0-9]*\):.*/\1/p')

clean:
	rm -rf $(BUILD) $(foreach s,$(SANITIZERS),$(BUILD)-$(s)) dist dist-shell

FORCE:
