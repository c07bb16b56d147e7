// kvgui: control (being written)
