-- Install script of the spine tests: records every event it runs (to the log
-- through Lua_Logout, and to the file named by QVR_TEST_EVENTS), and can be
-- asked to hold in an event, to request the silent mode or to fail.
local out = os.getenv("QVR_TEST_EVENTS")
local hold = os.getenv("QVR_TEST_HOLD")          -- wait in QVRSE_BeforeInit until this file exists
local started = os.getenv("QVR_TEST_STARTED")    -- created when QVRSE_BeforeInit starts
local fail_in = os.getenv("QVR_TEST_ERROR_IN")   -- event that raises a script error
-- Steps of QVRSE_OnInstall that may stop on a box nobody answers:
local shell_exec = os.getenv("QVR_TEST_SHELLEXEC")  -- Lua_ShellExec of this (missing) file
local delete_file = os.getenv("QVR_TEST_DELETE")    -- Lua_DeleteFile of this (locked) file
local msgbox = os.getenv("QVR_TEST_MSGBOX")         -- Lua_MsgBox with this style (in QVRSE_BeforeInit)
local exit_code = os.getenv("QVR_TEST_EXIT")        -- os.exit with this argument ("none": no argument)
-- Deployment: work left for the restart, a slow run, a child run.
local at_restart = os.getenv("QVR_TEST_AT_RESTART")  -- Lua_DeleteFileAfterReboot of this file
local extract_to = os.getenv("QVR_TEST_EXTRACT")     -- Lua_ExtractResource of the configuration chunk to this file
local slow_ms = tonumber(os.getenv("QVR_TEST_SLOW_MS") or "")  -- QVRSE_OnInstall takes this long
local child_args = os.getenv("QVR_TEST_CHILD")       -- this installer started again with these arguments
-- What a listener sees: a folder, a file in it and an HKCU value the run
-- creates; then, optionally, a write failure the script goes on after.
local write_to = os.getenv("QVR_TEST_WRITE_TO")
local recorded_failure = os.getenv("QVR_TEST_RECORDED_FAILURE") == "1"
local del_tree = os.getenv("QVR_TEST_DEL_TREE")      -- a folder the script deletes (both recursive deletes)

local function record(name)
  Lua_Logout("event " .. name)
  if out then
    local f = assert(io.open(out, "a"))
    f:write(name, "\n")
    f:close()
  end
end

local function exists(path)
  local f = io.open(path, "r")
  if f then f:close() return true end
  return false
end

local function sleep(ms)
  GLibTab.kernel32:Get("Sleep")(ms)
end

local function is_child()
  for _, arg in ipairs(Lua_GetCommandLineArgv() or {}) do
    if arg == "/QvrTestChild" then return true end
  end
  return false
end

-- Starts the installer again as a child and waits (bounded) until the child
-- has completed (its QVRSE_AfterComplete is in the events file).
local function run_child()
  record("child started=" .. tostring(Lua_ShellExec(Lua_GetModuleFileName(), child_args .. " /QvrTestChild")))
  local deadline = os.time() + 60
  while os.time() < deadline do
    local f = out and io.open(out, "r")
    local text = f and f:read("*a") or ""
    if f then f:close() end
    if string.find(text, "QVRSE_AfterComplete", 1, true) then
      record("child completed")
      return
    end
    sleep(100)
  end
  record("child did not complete")
end

local function deep_failure(name)
  local function inner() error("boom in " .. name) end
  inner()
end

local function event(name, body)
  _G[name] = function()
    record(name)
    if body then body() end
    if fail_in == name then deep_failure(name) end
  end
end

event("QVRSE_BeforeInit", function()
  if started then io.open(started, "w"):close() end
  if hold then
    local deadline = os.time() + 60
    while not exists(hold) and os.time() < deadline do end
  end
  if os.getenv("QVR_TEST_SCRIPT_SS") == "1" then global_ss_install = true end
  if msgbox then record("msgbox=" .. tostring(Lua_MsgBox("继续安装？", "Contoso 问题", tonumber(msgbox)))) end
end)
event("QVRSE_BeforeInstall", function()
  record("InstallPath=" .. tostring(InstallPath))
  record("global_ss_install=" .. tostring(global_ss_install))
  -- The install folder argument as install scripts read it (the argument list).
  for _, arg in ipairs(Lua_GetCommandLineArgv() or {}) do
    if string.sub(arg, 1, 6) == "/path:" then record("argv " .. arg) end
  end
end)
local hold98 = os.getenv("QVR_TEST_HOLD_98")  -- in the window: wait for the bar's 98 %, watch it hold

local function busy_seconds(n)
  local t = os.time() + n
  while os.time() < t do end
end

event("QVRSE_OnInstall", function()
  if hold98 then
    -- Paces itself by the window's bar, as a script showing its own progress would.
    local deadline = os.time() + 90
    while (global_install_progress_pos or 0) < 98 and os.time() < deadline do end
    record("pos=" .. tostring(global_install_progress_pos))
    busy_seconds(3)
    record("pos=" .. tostring(global_install_progress_pos))
  end
  if shell_exec then record("shellexec=" .. tostring(Lua_ShellExec(shell_exec, ""))) end
  if delete_file then record("delete=" .. tostring(Lua_DeleteFile(delete_file))) end
  if at_restart then record("at_restart=" .. tostring(Lua_DeleteFileAfterReboot(at_restart))) end
  if extract_to then record("extract=" .. tostring(Lua_ExtractResource("LUA", "GLOBAL_VAR.LUAC", extract_to))) end
  if write_to then
    record("mkdir=" .. tostring(Lua_CreateDirectory(write_to)))
    record("file=" .. tostring(Lua_ExtractResource("LUA", "GLOBAL_VAR.LUAC", write_to .. "\\settings.dat")))
    record("regadd=" .. tostring(Lua_RegAdd("HKCU", "Software\\QVRSpineListener", "Done", "REG_SZ", "yes", true)))
    if recorded_failure then
      -- Into a folder that is not there: a failure the run records.
      record("uncompress=" .. tostring(Lua_UnCompress7z("App.7z", write_to .. "\\no such folder", false)))
    end
  end
  if del_tree then
    Lua_DelFileRecursive(del_tree)
    Lua_DelFileRecursiveEx(del_tree, function(path, code) record("not deleted " .. path) end)
  end
  if slow_ms then sleep(slow_ms) end
  if child_args and not is_child() then run_child() end
  if exit_code == "none" then os.exit() elseif exit_code then os.exit(tonumber(exit_code)) end
end)
event("QVRSE_BeforeComplete")
event("QVRSE_AfterComplete")

if os.getenv("QVR_TEST_ONINSTALL_STRING") == "1" then QVRSE_OnInstall = "not a function" end
