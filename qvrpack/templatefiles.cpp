// The files qvrpack --new writes: a small product that installs and
// uninstalls as written (three commented scripts, a skin, a payload folder).
// The skin is the one docs/skins.md shows as its minimal skin; the docs test
// compares the two.
#include "template.h"

namespace qvrpack {

const TemplateFile kTemplateFiles[] = {
    {"config.lua", R"QVR(-- config.lua: the settings of @PRODUCT@. Only assignments: the installer runs
-- this chunk first, the install script and the window read these globals, and
-- the installation leaves a copy (Uninst.dar0) for the uninstall.
-- Reference: docs/scripting.md, "Globals".

global_product_name = "@PRODUCT@"           -- window title, uninstall entry
global_install_basepath = "@PRODUCT@"       -- folder name below Program Files
global_version = "1.0.0.0"
global_company_name = "Contoso Ltd."

-- The product's main program in the install folder: the completion page's
-- start button starts it (as the user), and a folder that holds it counts as
-- an earlier installation (the folder check lets an installation go there).
-- Name your program here once files\ holds it; until then the start button
-- only closes the window.
global_main_app_name = "readme.txt"
global_start_parameter = ""

-- Registry keys of the product and of its entry in "Apps and features".
global_reg_sub_key = "SOFTWARE\\@KEY@"
global_uninst_sub_key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\@KEY@"

-- The window: completion page, licence link, start-with-Windows option.
global_show_completewindow = true
global_licence_url = "https://www.example.com/licence"
global_startup_check_visable = false
global_startup_check = false

-- The scripts may choose the silent mode themselves (the uninstall does).
global_enable_ss_install = true
)QVR"},
    {"install.lua", R"QVR(-- install.lua: the install procedure of the product named in config.lua.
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
)QVR"},
    {"uninstall.lua", R"QVR(-- uninstall.lua: the uninstall procedure of the product named in config.lua.
--
-- The installation keeps it in the install folder as Uninst.dar1. Started as
-- "uninstall.exe /uninstall" (see install.lua), the installer loads it and
-- calls QVRSE_OnUninstall with the configuration's globals and
-- global_install_path set. Every Lua_ function is available here too.

function QVRSE_OnUninstall()
  local folder = global_install_path
  Lua_Logout("uninstalling from " .. folder)

  Lua_RegVarByCSIDL("COMMPROGRAMS", 23)
  Lua_DelFileRecursive("%COMMPROGRAMS%\\" .. global_product_name)
  Lua_RegDel("HKLM", global_reg_sub_key)
  Lua_RegDel("HKLM", global_uninst_sub_key)

  -- Everything but the running uninstall.exe goes now; it and the folder
  -- go at the next restart of Windows.
  Lua_DelFileRecursive(folder)
  Lua_DeleteFileAfterReboot(folder .. "\\uninstall.exe")
  Lua_DeleteFileAfterReboot(folder)
end
)QVR"},
    {"skin/Layout/Layout.xml", R"QVR(<?xml version="1.0" encoding="UTF-8"?>
<!-- A three-page installer window: first page, install page, completion page. -->
<Window size="520,360" caption="0,0,0,48" bktrans="false" gdiplustext="true" textrenderinghint="5"
        autodpi="true" showshadow="false">
  <Include source="font.xml" />
  <Container>
    <TabLayout name="TabMain">
      <VerticalLayout name="VertInitView" bkcolor="#FFF5F7FB">
        <Label padding="40,60,40,0" height="40" text="欢迎安装" font="3" textcolor="#FF1F2A44" align="center" />
        <HorizontalLayout padding="0,40,0,0" height="40">
          <Control />
          <Button name="BtnInstall" width="180" height="40" text="安装" font="2" textcolor="#FFFFFFFF"
            align="center" valign="vcenter" TabSuppot="true"
            normalimage="file='Image/Button.svg' source='0,0,180,40'"
            hotimage="file='Image/Button.svg' source='180,0,360,40'"
            pushedimage="file='Image/Button.svg' source='360,0,540,40'"
            disabledimage="file='Image/Button.svg' source='540,0,720,40'" />
          <Control />
        </HorizontalLayout>
        <HorizontalLayout padding="0,16,0,0" height="16">
          <Control />
          <Option name="CheckLicence" width="104" text="我已阅读并同意" textpadding="18,0,0,0" align="left" valign="vcenter"
            textcolor="#FF333333" selected="true" TabSuppot="true"
            normalimage="file='Image/Check.svg' source='0,0,14,14' dest='0,1,14,15'"
            selectedimage="file='Image/Check.svg' source='14,0,28,14' dest='0,1,14,15'" />
          <Button name="BtnLicenceLink" autocalcwidth="true" text="《许可协议》" textcolor="#FF3C5BFF"
            valign="vcenter" TabSuppot="true" />
          <Control />
        </HorizontalLayout>
        <HorizontalLayout padding="0,36,0,0" width="440" height="32" horzpaddingcenter="true">
          <RichEdit name="EditInstallPath" text="$global_install_path$" userdata="InstallPath"
            textcolor="#FF333333" textpadding="10,7,40,7" RichEditDpiTextPadding="true" multiline="false"
            rich="false" autohscroll="true" wantreturn="false" transparent="true"
            normalimage="file='Image/PathBox.svg'" />
          <Button name="BtnSelectPath" float="true" floatalign="right,vcenter" width="34" height="32"
            text="..." align="center" valign="vcenter" TabSuppot="true" />
        </HorizontalLayout>
        <HorizontalLayout padding="0,14,0,0" height="16">
          <Option name="StartMenuShortcutChk" padding="40,0,0,0" width="200" text="创建开始菜单快捷方式"
            textpadding="18,0,0,0" align="left" textcolor="#FF333333" userdata="StartMenuShortcutChk" selected="true"
            normalimage="file='Image/Check.svg' source='0,0,14,14' dest='0,1,14,15'"
            selectedimage="file='Image/Check.svg' source='14,0,28,14' dest='0,1,14,15'" />
        </HorizontalLayout>
      </VerticalLayout>
      <VerticalLayout name="VertInstallView" bkcolor="#FFF5F7FB" Tag="2000">
        <Control />
        <Label name="LabelInstallValue" height="24" textcolor="#FF333333" align="center" />
        <Progress name="ProgressInstall" padding="40,8,40,60" height="8" bkcolor="#FFDDE3F0"
          foreimage="file='Image/ProgressFg.svg'" />
      </VerticalLayout>
      <VerticalLayout name="VertCompleteView" bkcolor="#FFF5F7FB">
        <Label padding="40,90,40,0" height="40" text="安装完成" font="3" textcolor="#FF1F2A44" align="center" />
        <Button name="BtnStart" padding="0,50,0,0" width="180" height="40" horzpaddingcenter="true"
          text="立即体验" font="2" textcolor="#FFFFFFFF" align="center" valign="vcenter" TabSuppot="true"
          normalimage="file='Image/Button.svg' source='0,0,180,40'"
          hotimage="file='Image/Button.svg' source='180,0,360,40'"
          pushedimage="file='Image/Button.svg' source='360,0,540,40'" />
      </VerticalLayout>
    </TabLayout>
    <HorizontalLayout name="HorizCaptionBtn" float="true" pos="0,8,0,0" width="520" height="24">
      <Control />
      <Button name="minbtn" width="24" height="24" tooltip="最小化" normalimage="file='Image/Caption.svg' source='0,0,24,24'" />
      <Button name="BtnClose" padding="4,0,8,0" width="24" height="24" tooltip="关闭"
        normalimage="file='Image/Caption.svg' source='24,0,48,24'" />
    </HorizontalLayout>
  </Container>
</Window>
)QVR"},
    {"skin/font.xml", R"QVR(<?xml version="1.0" encoding="UTF-8"?>
<Window>
  <Font id="0" name="微软雅黑" size="12" default="true" />
  <Font id="2" name="微软雅黑" size="16" />
  <Font id="3" name="微软雅黑" size="22" bold="true" />
</Window>
)QVR"},
    {"skin/Image/Button.svg", R"QVR(<svg xmlns="http://www.w3.org/2000/svg" width="720" height="40" viewBox="0 0 720 40">
  <rect x="0" y="0" width="180" height="40" rx="6" fill="#3C5BFF"/>
  <rect x="180" y="0" width="180" height="40" rx="6" fill="#5A76FF"/>
  <rect x="360" y="0" width="180" height="40" rx="6" fill="#2E47D6"/>
  <rect x="540" y="0" width="180" height="40" rx="6" fill="#B8C2E0"/>
</svg>
)QVR"},
    {"skin/Image/Check.svg", R"QVR(<svg xmlns="http://www.w3.org/2000/svg" width="28" height="14" viewBox="0 0 28 14">
  <rect x="0.5" y="0.5" width="13" height="13" rx="2" fill="#FFFFFF" stroke="#8A94B0"/>
  <rect x="14.5" y="0.5" width="13" height="13" rx="2" fill="#3C5BFF" stroke="#3C5BFF"/>
  <path d="M17.5 7 L20 9.5 L24.5 4.5" fill="none" stroke="#FFFFFF" stroke-width="1.6"/>
</svg>
)QVR"},
    {"skin/Image/PathBox.svg", R"QVR(<svg xmlns="http://www.w3.org/2000/svg" width="440" height="32" viewBox="0 0 440 32">
  <rect x="0.5" y="0.5" width="439" height="31" rx="4" fill="#FFFFFF" stroke="#C5CCE0"/>
</svg>
)QVR"},
    {"skin/Image/Caption.svg", R"QVR(<svg xmlns="http://www.w3.org/2000/svg" width="48" height="24" viewBox="0 0 48 24">
  <path d="M7 12 L17 12" stroke="#5A6480" stroke-width="1.5"/>
  <path d="M31 7 L41 17 M41 7 L31 17" stroke="#5A6480" stroke-width="1.5"/>
</svg>
)QVR"},
    {"skin/Image/ProgressFg.svg", R"QVR(<svg xmlns="http://www.w3.org/2000/svg" width="400" height="8" viewBox="0 0 400 8">
  <rect x="0" y="0" width="400" height="8" fill="#3C5BFF"/>
</svg>
)QVR"},
    {"skin/Image/ProgressFg100.svg", R"QVR(<svg xmlns="http://www.w3.org/2000/svg" width="400" height="8" viewBox="0 0 400 8">
  <rect x="0" y="0" width="400" height="8" fill="#1FC880"/>
</svg>
)QVR"},
    {"files/readme.txt", R"QVR(@PRODUCT@ 1.0

The product's files go into this folder; the installer copies all of it into the
install folder.
)QVR"},
};

// The count is computed here, where the array's size is known; the header's extern declaration
// leaves the size incomplete. An added entry is counted without any other change, so twelve
// entries give twelve.
const size_t kTemplateFileCount = sizeof(kTemplateFiles) / sizeof(kTemplateFiles[0]);

}  // namespace qvrpack
