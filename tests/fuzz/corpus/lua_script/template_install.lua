-- install.lua: the install procedure of the product named in config.lua.
--
-- The installer runs config.lua, then this file's top level, then the events
-- below: QVRSE_BeforeInit at start-up; then, silently or from the window's
-- install button, QVRSE_BeforeInstall, QVRSE_OnInstall, QVRSE_BeforeComplete
-- and QVRSE_AfterComplete. Reference: docs/scripting.md.
--
-- The installer also uninstalls: the installation keeps a copy of it as
-- "uninstall.exe" in the install folder, registered in "Apps and features" as
-- "uninstall.exe /uninstall". Started that way it runs silently, and its
-- QVRSE_OnInstall runs uninstall.lua (kept as Uninst.dar1) instead.

local k32 = GLibTab.kernel32

-- The value of a command-line switch "/name:value", or true for "/name".
local function switch(name)
  for _, arg in ipairs(Lua_GetCommandLineArgv() or {}) do
    if arg == "/" .. name then return true end
    if string.sub(arg, 1, #name + 2) == "/" .. name .. ":" then return string.sub(arg, #name + 3) end
  end
  return nil
end

-- The folder part of a path.
local function folder_of(path)
  return string.match(path, "^(.*)\\[^\\]*$") or path
end

-- A file's bytes as a string, through kernel32 (io.open takes names in the
-- system's code page only; this takes any name).
local function read_file(path)
  local handle = k32:Get("CreateFileW", "int")(WString.New(nil, path), 0x80000000, 1, nil, 3, 0x80, nil)
  if handle == -1 then return nil end
  local size = k32:Get("GetFileSize", "uint")(handle, nil)
  local buffer, got = RawBuffer.New(size + 1), RawBuffer.New(4)
  local ok = k32:Get("ReadFile", "bool")(handle, buffer, size, got, nil)
  k32:Get("CloseHandle", "bool")(handle)
  if not ok then return nil end
  local bytes = {}
  for i = 0, got:OffsetGetAsUInt32(0) - 1 do bytes[#bytes + 1] = string.char(buffer:OffsetGetAsUInt8(i)) end
  return table.concat(bytes)
end

uninstalling = switch("uninstall") ~= nil

function QVRSE_BeforeInit()
  if Lua_GetOSVersion() < 6 then
    Lua_MsgBox(global_product_name .. " needs Windows 7 or later.", global_product_name, 16)
    os.exit(1)
  end
  if uninstalling then
    -- The folder this uninstall.exe lies in; always silent.
    global_install_path = folder_of(Lua_GetModuleFileName())
    global_ss_install = true
    return
  end
  -- An earlier installation keeps its folder; /path:<folder> wins.
  global_install_path = Lua_RegQuery("HKLM", global_reg_sub_key, "AppPath")
  local path = switch("path")
  if type(path) == "string" and path ~= "" then global_install_path = path end
  if not global_install_path or global_install_path == "" then
    global_install_path = Lua_ExpandEnv("%ProgramFiles%\\" .. global_install_basepath)
  end
end

function QVRSE_BeforeInstall()
  global_install_path = InstallPath      -- the folder the window or the silent run chose
  if uninstalling then return end
  Lua_Logout("installing into " .. global_install_path)
  Lua_CreateDirectory(global_install_path)
end

local function uninstall()
  local chunk = read_file(global_install_path .. "\\Uninst.dar1")
  local procedure = chunk and load(chunk, "=uninstall.lua", "b")
  if not procedure then
    Lua_MsgBox("The uninstall procedure is missing from " .. global_install_path, global_product_name, 16)
    os.exit(6)
  end
  procedure()
  QVRSE_OnUninstall()
end

function QVRSE_OnInstall()
  if uninstalling then return uninstall() end

  -- The product's files (the --payload folder).
  if not Lua_UnCompress7z("App.7z", global_install_path, false) then
    Lua_MsgBox("The files could not be installed.", global_product_name, 16)
    os.exit(6)
  end

  -- What the uninstall needs: this installer, the settings, the procedure.
  local folder = global_install_path
  Lua_CopyFile(Lua_GetModuleFileName(), folder .. "\\uninstall.exe")
  Lua_ExtractResource("LUA", "GLOBAL_VAR.LUAC", folder .. "\\Uninst.dar0")
  Lua_ExtractResource("LUA", "UNINSTSCRIPT.LUAC", folder .. "\\Uninst.dar1")

  -- The product's registry key and its entry in "Apps and features".
  Lua_RegAdd("HKLM", global_reg_sub_key, "AppPath", "REG_SZ", folder, true)
  Lua_RegAdd("HKLM", global_reg_sub_key, "Version", "REG_SZ", global_version, true)
  local entry = global_uninst_sub_key
  Lua_RegAdd("HKLM", entry, "DisplayName", "REG_SZ", global_product_name, true)
  Lua_RegAdd("HKLM", entry, "DisplayVersion", "REG_SZ", global_version, true)
  Lua_RegAdd("HKLM", entry, "Publisher", "REG_SZ", global_company_name, true)
  Lua_RegAdd("HKLM", entry, "InstallLocation", "REG_SZ", folder, true)
  Lua_RegAdd("HKLM", entry, "UninstallString", "REG_SZ", "\"" .. folder .. "\\uninstall.exe\" /uninstall", true)
  Lua_RegAdd("HKLM", entry, "QuietUninstallString", "REG_SZ",
             "\"" .. folder .. "\\uninstall.exe\" /uninstall /SuppressMsgBoxes", true)
  Lua_RegAdd("HKLM", entry, "NoModify", "REG_DWORD", 1, true)

  -- A start-menu shortcut, unless the window's option was cleared.
  if StartMenuShortcutChk ~= false then
    Lua_RegVarByCSIDL("COMMPROGRAMS", 23)
    Lua_CreateShortcut(folder .. "\\" .. global_main_app_name,
                       "%COMMPROGRAMS%\\" .. global_product_name .. "\\" .. global_product_name .. ".lnk")
  end
end

function QVRSE_BeforeComplete()
  if uninstalling then return end
  Lua_Logout(global_product_name .. " " .. global_version .. " installed")
end

function QVRSE_AfterComplete()
end
