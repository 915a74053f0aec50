-- ardour7-lua create_session.lua SESSION_DIR SESSION_NAME RATE TRACK...
-- A session on the "None (Dummy)" backend with one audio track per TRACK,
-- given as NAME:CHANNELS (1: a mono track, which Ardour makes with two
-- outputs; 2: a stereo track).
local dir, name, rate = arg[1], arg[2], tonumber(arg[3])
local s = create_session(dir, name, rate)
assert(s, "create_session failed")
print("backend:", AudioEngine:current_backend_name(), "rate:", s:nominal_sample_rate())
for i = 4, #arg do
  local track, channels = arg[i]:match("^(.+):(%d)$")
  local tl = s:new_audio_track(tonumber(channels), 2, nil, 1, track, ARDOUR.PresentationInfo.max_order,
                               ARDOUR.TrackMode.Normal, true, false)
  assert(tl:size() == 1, "new_audio_track failed for " .. track)
  for t in tl:iter() do
    print("track:", t:name(), "inputs:", t:n_inputs():n_audio(), "outputs:", t:n_outputs():n_audio())
  end
end
-- Ardour connects new tracks to the master bus on a thread of its own, which
-- may not have run yet: connect them here, so the saved session has it.
ARDOUR.LuaAPI.usleep(300000)
local master = s:master_out()
for r in s:get_routes():iter() do
  if not r:to_track():isnil() then
    for i = 0, r:n_outputs():n_audio() - 1 do
      local target = master:input():audio(i):name()
      local port = r:output():audio(i)
      if not port:connected_to(target) then assert(port:connect(target) == 0, "cannot connect " .. port:name()) end
      print("connected:", port:name(), "->", target)
    end
  end
end
assert(s:save_state("", false, false, false, false, false) == 0, "save_state failed")
close_session()
