// Everything a client of the camera SDK needs.
#pragma once

#include "brevoxa/camera.h"
#include "brevoxa/events.h"
#include "brevoxa/file_reader.h"
#include "brevoxa/params.h"
