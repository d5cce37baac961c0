// Whether the calling thread has joined an apartment (the directory refuses threads that have not).
#pragma once

namespace win {

bool comInitialised();

}  // namespace win
