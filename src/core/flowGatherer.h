// The flow step and the clean-up together, for code that drives both.
#pragma once

#include "core/clean_up.h"
#include "core/flow_step.h"
