-- Install script of the swapped-file test: waits in QVRSE_BeforeInit until
-- the test has tried to replace the installer's file, then extracts the
-- payload into the folder named by QVR_SWAP_DIR.
local started = os.getenv("QVR_SWAP_STARTED")  -- created when the installer waits
local hold = os.getenv("QVR_SWAP_HOLD")        -- the installer goes on once this exists

local function exists(path)
  local f = io.open(path, "r")
  if f then f:close() return true end
  return false
end

function QVRSE_BeforeInit()
  global_install_path = os.getenv("QVR_SWAP_DIR")
  if started then io.open(started, "w"):close() end
  local deadline = os.time() + 120
  while hold and not exists(hold) and os.time() < deadline do end
end

function QVRSE_BeforeInstall() Lua_CreateDirectory(global_install_path) end

function QVRSE_OnInstall()
  if not Lua_UnCompress7z("App.7z", global_install_path, false) then os.exit(1) end
end
