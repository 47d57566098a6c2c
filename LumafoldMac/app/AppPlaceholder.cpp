// The panel, the welcome window and the tray item are added here.
