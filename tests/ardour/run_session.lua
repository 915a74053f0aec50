-- ardour7-lua run_session.lua SESSION_DIR SESSION_NAME OUT_DIR STEP...
-- Loads a session and works through the steps in order:
--   period=N       the engine's period (block size) in samples
--   add            BREVONIX at the top of every audio track
--   mode=NAME      Narration or Vocal on every instance
--   export=NAME    the session range, master bus, as OUT_DIR/NAME.wav (the
--                  export preset named by EXPORT_PRESET, 32-bit float)
--   remove=TRACK   the plug-in taken out of that track
-- Lines starting with "result" are read by the test.
-- Needs the plug-in scan shim preloaded (see plugin_scan_shim.cc).
io.stdout:setvbuf("line")   -- what ran before a crash must reach the test
local dir, name, outdir = arg[1], arg[2], arg[3]

local s = load_session(dir, name)
assert(s, "load_session failed")
print("result session rate " .. s:nominal_sample_rate() .. " block " .. s:get_block_size())

local function settle(seconds) ARDOUR.LuaAPI.usleep(math.floor(seconds * 1000000)) end

local function tracks()
  local list = {}
  for r in s:get_routes():iter() do
    if not r:to_track():isnil() then list[#list + 1] = r end
  end
  return list
end

local plugins = {}   -- track name -> processor

local function modeIndex(proc)
  local plug = proc:to_insert():plugin(0)
  local n = 0
  for j = 0, plug:parameter_count() - 1 do
    if plug:parameter_is_control(j) and plug:parameter_is_input(j) then
      if plug:parameter_label(j) == "Mode" then return n end
      n = n + 1
    end
  end
  return nil
end

local function reportLatency(tag)
  settle(0.5)
  for _, r in ipairs(tracks()) do
    local proc = plugins[r:name()]
    local latency = 0
    if proc then
      local ok, value = pcall(function() return proc:to_latent():effective_latency() end)
      latency = ok and value or -1
    end
    print(string.format("result latency %s %s plugin %d route %d", tag, r:name(), latency, r:signal_latency()))
  end
end

local function add()
  print(ARDOUR.LuaAPI.dump_untagged_plugins())   -- the shim: scans the plug-ins first
  for _, r in ipairs(tracks()) do
    local proc = ARDOUR.LuaAPI.new_plugin(s, "BREVONIX", ARDOUR.PluginType.VST3, "")
    assert(not proc:isnil(), "new_plugin BREVONIX failed")
    assert(r:add_processor_by_index(proc, 0, nil, true) == 0, "add_processor_by_index failed on " .. r:name())
    plugins[r:name()] = proc
    local insert = proc:to_insert()
    print(string.format("result layout %s track %d/%d plugin %d/%d", r:name(),
          r:n_inputs():n_audio(), r:n_outputs():n_audio(),
          insert:input_streams():n_audio(), insert:output_streams():n_audio()))
  end
  reportLatency("narration")
end

local function setMode(mode)
  local value = ({ narration = 0, vocal = 1 })[mode]
  assert(value, "unknown mode " .. mode)
  for track, proc in pairs(plugins) do
    local index = modeIndex(proc)
    assert(index, "no Mode parameter on " .. track)
    assert(ARDOUR.LuaAPI.set_processor_param(proc, index, value), "setting Mode failed on " .. track)
  end
  reportLatency(mode)
end

-- An exporter runs once; all are kept to the end, as Ardour 7.3 crashes when
-- Lua collects one while the session goes on exporting.
local exporters = {}

local function export(file)
  local e = s:simple_export()
  exporters[#exporters + 1] = e
  e:set_name(file)
  e:set_folder(outdir)
  assert(e:set_preset(os.getenv("EXPORT_PRESET")), "export preset not found")
  assert(e:check_outputs(), "nothing to export")
  local started = os.time()
  local ok = e:run_export()
  print(string.format("result export %s %s %d s", file, tostring(ok), os.time() - started))
  assert(ok, "export failed")
end

local function remove(track)
  local r = s:route_by_name(track)
  assert(not r:isnil() and plugins[track], "no plug-in on " .. track)
  assert(r:remove_processor(plugins[track], nil, true) == 0, "remove_processor failed")
  plugins[track] = nil
  collectgarbage()
  reportLatency("removed")
end

for i = 4, #arg do
  local step, value = arg[i]:match("^([%a]+)=?(.*)$")
  if step == "period" then
    assert(AudioEngine:set_buffer_size(tonumber(value)) == 0, "set_buffer_size failed")
    settle(0.5)
    print("result period " .. s:get_block_size())
  elseif step == "add" then add()
  elseif step == "mode" then setMode(value)
  elseif step == "export" then export(value)
  elseif step == "remove" then remove(value)
  else error("unknown step " .. arg[i]) end
end
print("result done")
